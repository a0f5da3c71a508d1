#pragma once
#include <string>

#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"
#include "http/proxy_server.hpp"

namespace pellix {

// The upgrade tunnel: resolves the Host, connects to the upstream, takes the
// client connection over, writes the request head upstream itself, passes on the
// client's bytes read ahead, then pipes raw bytes both ways until either side
// ends, and closes both. Returns when the tunnel has ended or the request failed;
// hands at most one record to server.log.
task<void> handleUpgrade(const proxyServer& server, clientConnection& w, const incomingRequest& request);

// The upgrade request head for the upstream at `port` of the configured target:
// the client's method, request URI and version, Host = the target address, every
// field (canonical names) with the forwarding fields set, and the empty line. Pure.
std::string upgradeRequestHead(const incomingRequest& request, int port, const proxyConfig& config);

}  // namespace pellix
