#include "http/sides/upstream_pool.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "http/loop/draining_read.hpp"
#include "http/wire/limits.hpp"

namespace pellix {

// A one-byte peek that waits while the connection is pooled: any byte, end of
// stream or error ends the connection at once. (Taking the connection cancels
// the peek after it ends the watch, so `conn` is still pooled whenever the
// handler finds the watch on.)
void upstreamPool::arm(upstreamConnection& conn) {
    auto watch = conn.watch_;
    watch->armed = true;
    watch->peeking = true;
    conn.socket_.async_receive(net::buffer(&watch->byte, 1), net::socket_base::message_peek,
                              [this, watch, &conn](errorCode, std::size_t) {
                                  watch->peeking = false;
                                  if (watch->watching) {
                                      watch->watching = false;
                                      drop(conn);
                                  }
                              });
}

void upstreamPool::drop(const upstreamConnection& conn) {
    for (auto& [address, conns] : idle_) {
        if (std::erase_if(conns, [&](const std::unique_ptr<upstreamConnection>& c) { return c.get() == &conn; })) {
            return;
        }
    }
}

// True when nothing has arrived and the upstream has not closed: a peek that
// finds nothing to read.
bool upstreamPool::quiet(upstreamConnection& conn) {
    char byte;
    auto n = ::recv(conn.socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<upstreamConnection> upstreamPool::takeIdle(const std::string& address) {
    auto it = idle_.find(address);
    if (it == idle_.end()) {
        return nullptr;
    }
    auto& conns = it->second;
    while (!conns.empty()) {
        auto conn = std::move(conns.back());
        conns.pop_back();
        auto& watch = *conn->watch_;
        watch.watching = false;
        waiting_.remove(watch);
        if (watch.armed) {
            // Its cancelled peek then finds the watch over and touches nothing.
            errorCode ignored;
            conn->socket_.cancel(ignored);
        } else if (std::chrono::steady_clock::now() - conn->pooledAt_ >= checkAfter && !quiet(*conn)) {
            continue;
        }
        conn->reused_ = true;
        return conn;
    }
    return nullptr;
}

void upstreamPool::putIdle(const std::string& address, std::unique_ptr<upstreamConnection> conn) {
    auto& conns = idle_[address];
    if (conns.size() >= limits::idlePerUpstream) {
        return;
    }
    if (!conn->watch_ || conn->watch_->peeking) {
        conn->watch_ = std::make_shared<idleWatch>();  // the old one's cancelled peek has not run yet
    }
    auto& watch = *conn->watch_;
    watch.conn = conn.get();
    watch.watching = true;
    watch.armed = false;
    waiting_.add(watch);
    watchPeerClose(conn->socket_);  // reused: its reads may wait without trying first
    conn->pooledAt_ = std::chrono::steady_clock::now();
    conns.push_back(std::move(conn));
}

// A connection still pooled at the tick after it came.
void upstreamPool::armExpired(void* self, waitingEntry& entry) {
    static_cast<upstreamPool*>(self)->arm(*static_cast<idleWatch&>(entry).conn);
}

}  // namespace pellix
