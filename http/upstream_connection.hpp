#pragma once
#include <chrono>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "http/net.hpp"
#include "http/parsed_fields.hpp"

namespace pellix {

// What became of a pooled connection while it sat idle. Shared with the waiting
// peek that watches it, whose handler may run after the connection is gone.
struct idleWatch {
    bool watching = false;
    bool armed = false;    // the peek is waiting
    bool spoiled = false;  // the upstream sent a byte, closed or failed
    char byte = 0;
};

// One connection to an upstream, with the bytes read from it but not yet parsed.
struct upstreamConn {
    explicit upstreamConn(executorType ex) : socket(std::move(ex)) {}
    tcpSocket socket;
    beast::flat_buffer buffer;
    parsedFields fields;  // of the last response head read
    bool reused = false;  // came from the idle pool
    std::shared_ptr<idleWatch> watch;  // the last time it was pooled
    std::chrono::steady_clock::time_point pooledAt;
};

// Opens a connection to host:port (a name is resolved first). The error text
// reads like "dial tcp 127.0.0.1:3000: connect: Connection refused".
task<Result<std::unique_ptr<upstreamConn>>> dialUpstream(executorType ex, std::string_view host, int port,
                                                         std::string_view address);

}  // namespace pellix
