#pragma once
#include "common/duration.hpp"
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"
#include "http/sides/worker_state.hpp"
#include "routing/host_route.hpp"

namespace pellix {

// The plain forwarding branch: exchanges the request with the upstream `route`
// leads to (resolveTarget's result for the Host) and relays the answer, streaming
// both bodies. Answers 400 for a
// rejected Host and 502 when no upstream answer arrived; hands exactly one record
// to server.log. Durations count from `start`. The upstream connections come
// from `worker`'s pool, the thread's that serves `client`.
task<void> forwardRequest(const proxyServer& server, workerState& worker, clientConnection& client,
                          const incomingRequest& request, monoClock::time_point start, hostRoute route);

}  // namespace pellix
