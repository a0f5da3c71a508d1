#pragma once
#include <string>

#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"
#include "logging/log_record.hpp"
#include "http/client_connection.hpp"

namespace pellix {

// The health endpoint's JSON body: compact, keys sorted, '<', '>' and '&' escaped.
// Pure.
std::string healthResponseBody(const proxyConfig& config);

// Answers the health request: 200, JSON, with Content-Length; no body for HEAD.
task<void> writeHealthResponse(clientConnection& w, const incomingRequest& request,
                                         const proxyConfig& config);

// The proxy_listening record for the listen address. Pure.
logRecord proxyListeningLog(std::string_view listenAddress, const proxyConfig& config);

}  // namespace pellix
