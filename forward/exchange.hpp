#pragma once
#include <optional>
#include <string>

#include "common/incoming_request.hpp"
#include "common/result.hpp"
#include "config/proxy_config.hpp"
#include "http/client_connection.hpp"
#include "http/net.hpp"

namespace pellix {

// How an exchange with the upstream ended.
struct exchangeOutcome {
    std::optional<Error> failure;  // no upstream answer reached the client: the text says why
    unsigned status = 0;           // the upstream's status code, once its head was relayed
};

// One request through the upstream at `port` of the configured target, whose
// host:port is `address`: takes an
// idle pooled connection or dials one, sends the head and streams the client's
// body, then relays the answer (head, then the body in pieces as it arrives).
// A request found to meet a closed pooled connection goes once more on a fresh
// one, as long as none of its body was taken from the client. The connection goes
// back to the worker's pool when both sides allow it. While the answer is awaited
// the client is watched: one that leaves abandons the exchange.
task<exchangeOutcome> exchangeWithUpstream(const proxyConfig& config, clientConnection& w,
                                           const incomingRequest& request, int port, std::string address);

}  // namespace pellix
