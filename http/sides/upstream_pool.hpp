#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/sides/upstream_connection.hpp"

namespace pellix {

// Idle keep-alive connections of one worker, per upstream address. Used only by
// tasks of that worker, so it takes no lock.
//
// A connection the upstream closed or sent anything on while it was pooled is
// not sent another request. Most are taken again within a millisecond, and a
// peek waiting on each from the start would cost a read that finds nothing per
// request (bench/syscalls.sh). So a connection taken again within `checkAfter`
// is reused as it is; one taken later is checked with one peek that does not
// wait; and one still pooled at the next tick of this pool's timer (within
// `armDelay`) gets a waiting peek, which closes it and drops it from the pool
// as soon as the upstream closes, fails or sends anything: no socket is left
// half-closed for a request that may never come. Only an upstream that closes
// or sends unasked within `checkAfter` of its last answer, while the
// connection is taken again in that time, goes unseen: its close fails the
// request, which is retried on a fresh connection when it may be sent twice.
class upstreamPool {
public:
    static constexpr auto checkAfter = std::chrono::milliseconds(10);
    static constexpr auto armDelay = std::chrono::milliseconds(100);

    explicit upstreamPool(executorType ex) : waiting_(std::move(ex), armDelay, 1, armExpired, this) {}
    upstreamPool(const upstreamPool&) = delete;
    upstreamPool& operator=(const upstreamPool&) = delete;

    // The most recently pooled connection to `address` that has received nothing
    // while idle, or null. Connections found to have (a stray response, end of
    // stream) are closed on the way: their bytes belong to no request.
    std::unique_ptr<upstreamConnection> takeIdle(const std::string& address);
    // Keeps `conn` for reuse; closes it when the address has enough idle ones.
    void putIdle(const std::string& address, std::unique_ptr<upstreamConnection> conn);

private:
    static void armExpired(void* self, waitingEntry& entry);
    void arm(upstreamConnection& conn);
    // Closes `conn`, which is in the pool, and drops it.
    void drop(const upstreamConnection& conn);
    static bool quiet(upstreamConnection& conn);

    std::unordered_map<std::string, std::vector<std::unique_ptr<upstreamConnection>>> idle_;
    waitingList waiting_;  // the watches of connections pooled since the last tick, not armed yet
};

}  // namespace pellix
