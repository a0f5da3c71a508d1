#pragma once
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"
#include "routing/host_route.hpp"

namespace pellix {

// Answers one request on `client` through exactly one of, in this order: the
// health endpoint, the port list (JSON or page; on the proxy's own Host), the
// request inspector (its page, JSON, HAR and replay; to a client of this
// machine on the proxy's own Host), the demo page, the upgrade tunnel, plain
// forwarding. Only the tests of the proxy's own paths look at the
// method, and the demo host wins over an upgrade.
// `worker` is the state of the thread that serves `client`; its hostRoutes
// remember the last Host's route.
task<void> ServeHTTP(const proxyServer& server, workerState& worker, clientConnection& client,
                     const incomingRequest& request);

}  // namespace pellix
