#pragma once
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"
#include "http/sides/worker_state.hpp"
#include "routing/host_route.hpp"

namespace pellix {

// A non-empty first Upgrade value and "upgrade" among the items of the first
// Connection value. Only the first value of each field counts. Pure.
bool isUpgradeRequest(const incomingRequest& request);

// The upgrade tunnel: on the Host's route as dispatch found it, connects to the upstream, takes the
// client connection over, writes the request head upstream itself (requestHead
// with the framing as received) with the client's bytes read ahead, then pipes
// raw bytes both ways until either side ends, and closes both. Returns when the
// tunnel has ended or the request failed; hands at most one record to server.log.
// The tunnel moves its bytes through `worker`'s pipes, the thread's that serves
// `client`.
task<void> handleUpgrade(const proxyServer& server, workerState& worker, clientConnection& client,
                         const incomingRequest& request, hostRoute route);

}  // namespace pellix
