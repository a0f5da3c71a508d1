#pragma once
#include "common/incoming_request.hpp"
#include "http/client_connection.hpp"
#include "http/proxy_server.hpp"

namespace pellix {

// Answers one request on `w` through exactly one of, in this order: the health
// endpoint, the demo page, the upgrade tunnel, plain forwarding. Only the health
// test looks at the method, and the demo host wins over an upgrade.
task<void> ServeHTTP(const proxyServer& server, clientConnection& w, const incomingRequest& request);

}  // namespace pellix
