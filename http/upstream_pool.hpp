#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/upstream_connection.hpp"

namespace pellix {

// Idle keep-alive connections of one worker, per upstream address. Used only by
// tasks of that worker, so it takes no lock.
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

}  // namespace pellix
