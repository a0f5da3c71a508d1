#include "http/client_watch.hpp"

namespace pellix {

watchGuard::~watchGuard() {
    if (state_) {
        owner_->end(*state_);
    }
}

watchGuard clientWatches::watch(std::shared_ptr<clientWatchState>& reuse, tcpSocket& client,
                                tcpSocket& abortTarget) {
    if (!reuse || reuse.use_count() > 1) {
        reuse = std::make_shared<clientWatchState>();
    }
    auto& s = *reuse;
    s.client = &client;
    s.abortTarget = &abortTarget;
    s.active = true;
    s.armed = false;
    s.gone = false;
    add(s);
    return watchGuard{*this, reuse};
}

void clientWatches::add(clientWatchState& s) {
    s.since = ticks_;
    s.prev = tail_;
    s.next = nullptr;
    (tail_ ? tail_->next : head_) = &s;
    tail_ = &s;
    s.listed = true;
    if (!running_) {
        running_ = true;
        schedule();
    }
}

void clientWatches::remove(clientWatchState& s) {
    if (!s.listed) {
        return;
    }
    (s.prev ? s.prev->next : head_) = s.next;
    (s.next ? s.next->prev : tail_) = s.prev;
    s.listed = false;
}

// A cancelled peek still runs its handler later; it finds the watch inactive and
// touches nothing else.
void clientWatches::end(clientWatchState& s) {
    remove(s);
    if (s.active) {
        s.active = false;
        if (s.armed) {
            errorCode ignored;
            s.client->cancel(ignored);
        }
    }
}

void clientWatches::schedule() {
    timer_.expires_after(armDelay);
    timer_.async_wait([this](errorCode) { tick(); });
}

void clientWatches::tick() {
    ++ticks_;
    while (head_ && head_->since < ticks_) {
        auto s = head_->shared_from_this();
        remove(*s);
        arm(s);
    }
    running_ = head_ != nullptr;
    if (running_) {
        schedule();
    }
}

// A one-byte peek that waits: it completes at once when the client has closed or
// sent more already (readiness is reported on a change only, so a bare wait could
// miss what came earlier), and otherwise when either happens.
void clientWatches::arm(const std::shared_ptr<clientWatchState>& s) {
    s->armed = true;
    s->client->async_receive(net::buffer(&s->peek, 1), net::socket_base::message_peek,
                             [s](errorCode ec, std::size_t n) {
                                 if (!s->active || ec == net::error::operation_aborted || (!ec && n > 0)) {
                                     return;  // over, or a pipelined request: it stays unread
                                 }
                                 s->gone = true;
                                 errorCode ignored;
                                 s->abortTarget->close(ignored);
                             });
}

}  // namespace pellix
