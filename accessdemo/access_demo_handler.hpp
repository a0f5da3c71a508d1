#pragma once
#include "common/duration.hpp"
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"

namespace pellix {

// Answers a request for the demo host: the identity page for GET and HEAD, 405 for
// any other method; one record to server.log, its duration counted from `start`.
task<void> handleAccessDemo(const proxyServer& server, workerState& worker, clientConnection& client,
                            const incomingRequest& request, monoClock::time_point start);

}  // namespace pellix
