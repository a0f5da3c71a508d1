#pragma once
#include <optional>
#include <string>

#include "common/incoming_request.hpp"
#include "common/result.hpp"
#include "config/proxy_config.hpp"
#include "http/loop/net.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/worker_state.hpp"

namespace pellix {

// How an exchange with the upstream ended.
struct exchangeOutcome {
    std::optional<Error> failure;  // no upstream answer reached the client: the text says why
    unsigned status = 0;           // the upstream's status code, once its head was relayed
};

// One request through the upstream at `port` of the configured target, whose
// host:port is `address`. Attempts, in order: an idle pooled connection (or a
// fresh one when none is idle), then a fresh one, the second only as mayRetry()
// allows. Each sends the head and streams the client's body, then relays the
// answer (head, then the body in pieces as it arrives). The connection goes back
// to the worker's pool when both sides allow it. While the answer is awaited
// the client is watched: one that leaves abandons the exchange.
task<exchangeOutcome> exchangeWithUpstream(const proxyConfig& config, workerState& worker, clientConnection& client,
                                           const incomingRequest& request, int port, std::string address);

}  // namespace pellix
