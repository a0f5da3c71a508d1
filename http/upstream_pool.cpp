#include "http/upstream_pool.hpp"

namespace pellix {
namespace {

constexpr std::size_t maxIdlePerAddress = 64;

// A one-byte peek that waits while the connection is pooled: any byte, end of
// stream or error spoils it. The reactor keeps the socket registered and knows
// whether it became readable since the last read found it dry, so the peek is
// queued without a system call unless something did arrive (then it completes at
// once), and a later arrival completes it from the next poll (bench/compare.sh
// shows the pooled path at its system-call count).
void watchIdle(upstreamConn& conn) {
    if (!conn.watch || conn.watch.use_count() > 1) {
        conn.watch = std::make_shared<idleWatch>();  // the old one's cancelled peek has not run yet
    }
    auto watch = conn.watch;
    watch->watching = true;
    watch->spoiled = false;
    conn.socket.async_receive(net::buffer(&watch->byte, 1), net::socket_base::message_peek,
                              [watch](errorCode, std::size_t) {
                                  if (watch->watching) {
                                      watch->watching = false;
                                      watch->spoiled = true;
                                  }
                              });
}

// Ends the watch of a connection leaving the pool; its cancelled peek then finds
// the watch over and touches nothing.
void unwatch(upstreamConn& conn) {
    conn.watch->watching = false;
    errorCode ignored;
    conn.socket.cancel(ignored);
}

}  // namespace

std::unique_ptr<upstreamConn> upstreamPool::takeIdle(const std::string& address) {
    auto it = idle_.find(address);
    if (it == idle_.end()) {
        return nullptr;
    }
    auto& conns = it->second;
    while (!conns.empty()) {
        auto conn = std::move(conns.back());
        conns.pop_back();
        if (!conn->watch->spoiled) {
            unwatch(*conn);
            conn->reused = true;
            return conn;
        }
    }
    return nullptr;
}

void upstreamPool::putIdle(const std::string& address, std::unique_ptr<upstreamConn> conn) {
    auto& conns = idle_[address];
    std::erase_if(conns, [](const std::unique_ptr<upstreamConn>& c) { return c->watch->spoiled; });
    if (conns.size() < maxIdlePerAddress) {
        watchIdle(*conn);
        conns.push_back(std::move(conn));
    }
}

}  // namespace pellix
