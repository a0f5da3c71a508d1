#include "http/sides/client_watch.hpp"

namespace pellix {

watchGuard::~watchGuard() {
    if (state_) {
        owner_->end(*state_);
    }
}

watchGuard clientWatches::watch(std::shared_ptr<clientWatchState>& reuse, tcpSocket& client,
                                tcpSocket& abortTarget) {
    if (!reuse || reuse->peeking) {
        reuse = std::make_shared<clientWatchState>();
    }
    auto& s = *reuse;
    s.client = &client;
    s.abortTarget = &abortTarget;
    s.abortTimer = nullptr;
    s.active = true;
    s.armed = false;
    s.gone = false;
    waiting_.add(s);
    return watchGuard{*this, reuse};
}

watchGuard clientWatches::watch(std::shared_ptr<clientWatchState>& reuse, tcpSocket& client,
                                steadyTimer& abortTimer) {
    if (!reuse || reuse->peeking) {
        reuse = std::make_shared<clientWatchState>();
    }
    auto& s = *reuse;
    s.client = &client;
    s.abortTarget = nullptr;
    s.abortTimer = &abortTimer;
    s.active = true;
    s.armed = false;
    s.gone = false;
    waiting_.add(s);
    return watchGuard{*this, reuse};
}

// A cancelled peek still runs its handler later; it finds the watch inactive and
// touches nothing else.
void clientWatches::end(clientWatchState& s) {
    waiting_.remove(s);
    if (s.active) {
        s.active = false;
        if (s.armed) {
            errorCode ignored;
            s.client->cancel(ignored);
        }
    }
}

// A watch still on at the tick after it began.
void clientWatches::armExpired(void*, waitingEntry& entry) {
    arm(static_cast<clientWatchState&>(entry).shared_from_this());
}

// A one-byte peek that waits: it completes at once when the client has closed or
// sent more already (readiness is reported on a change only, so a bare wait could
// miss what came earlier), and otherwise when either happens.
void clientWatches::arm(const std::shared_ptr<clientWatchState>& s) {
    s->armed = true;
    s->peeking = true;
    s->client->async_receive(net::buffer(&s->peek, 1), net::socket_base::message_peek,
                             [s](errorCode ec, std::size_t n) {
                                 s->peeking = false;
                                 if (!s->active || ec == net::error::operation_aborted || (!ec && n > 0)) {
                                     return;  // over, or a pipelined request: it stays unread
                                 }
                                 s->gone = true;
                                 if (s->abortTimer) {
                                     s->abortTimer->cancel();
                                     return;
                                 }
                                 errorCode ignored;
                                 s->abortTarget->close(ignored);
                             });
}

}  // namespace pellix
