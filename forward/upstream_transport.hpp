#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/duration.hpp"
#include "common/header_fields.hpp"
#include "common/result.hpp"
#include "http/net.hpp"
#include "http/response_fields.hpp"

namespace pellix {

// What became of a pooled connection while it sat idle. Shared with the waiting
// peek that watches it, whose handler may run after the connection is gone.
struct idleWatch {
    bool watching = false;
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
};

// Idle keep-alive connections of one thread, per upstream address. Used only by
// tasks of that thread, so it takes no lock.
class upstreamPool {
public:
    // The most recently pooled connection to `address` that has received nothing
    // while idle, or null. Connections that did (a stray response, end of stream)
    // are closed on the way: their bytes belong to no request.
    std::unique_ptr<upstreamConn> takeIdle(const std::string& address);
    // Keeps `conn` for reuse, watched for anything the upstream sends while it
    // waits; closes it when the address has enough idle ones.
    void putIdle(const std::string& address, std::unique_ptr<upstreamConn> conn);

private:
    std::unordered_map<std::string, std::vector<std::unique_ptr<upstreamConn>>> idle_;
};

// The HTTP client transport shared by all forwarded requests: one pool per server
// thread, so reuse needs no lock. HTTP/1.1, no proxy, no decompression, no limits
// of time.
class upstreamTransport {
public:
    explicit upstreamTransport(std::size_t threads) : pools_(threads) {}
    upstreamPool& pool(std::size_t thread) { return pools_[thread]; }

private:
    std::vector<upstreamPool> pools_;
};

// Opens a connection to host:port (a name is resolved first). The error text
// reads like "dial tcp 127.0.0.1:3000: connect: Connection refused".
task<Result<std::unique_ptr<upstreamConn>>> dialUpstream(executorType ex, std::string_view host,
                                                                   int port, std::string_view address);

}  // namespace pellix
