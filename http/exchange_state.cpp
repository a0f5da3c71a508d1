/*
 * Keeps parked reads in an intrusive list, oldest first, and cancels those left waiting too long.
 * Parking starts the timer if it is idle, and ticks rearm it while reads remain. A read destroyed
 * while listed unlinks itself.
 */
#include "http/exchange_state.hpp"

namespace pellix {

parkedRead::~parkedRead() {
    if (listed) {
        owner->unpark(*this);
    }
}

void exchangeStates::park(parkedRead& read, tcpSocket& socket) {
    read.owner = this;
    read.socket = &socket;
    read.since = ticks_;
    read.reclaimed = false;
    read.prev = tail_;
    read.next = nullptr;
    (tail_ ? tail_->next : head_) = &read;
    tail_ = &read;
    read.listed = true;
    ++parked_;
    if (!running_) {
        running_ = true;
        schedule();
    }
}

void exchangeStates::unpark(parkedRead& read) {
    if (!read.listed) {
        return;
    }
    (read.prev ? read.prev->next : head_) = read.next;
    (read.next ? read.next->prev : tail_) = read.prev;
    read.listed = false;
    --parked_;
}

void exchangeStates::schedule() {
    timer_.expires_after(reclaimDelay);
    timer_.async_wait([this](errorCode) { tick(); });
}

// Reclaims from the reads that were waiting at the previous tick already, so
// from connections quiet for between one and two delays.
void exchangeStates::tick() {
    ++ticks_;
    // A read parked at tick 5 survives tick 6 and is cancelled at 7; the first younger one ends
    // the loop.
    while (head_ && head_->since + 1 < ticks_) {
        auto& read = *head_;
        unpark(read);
        // Set before the cancel, so the read's handler can tell this from other cancellations.
        read.reclaimed = true;
        errorCode ignored;
        read.socket->cancel(ignored);
    }
    running_ = head_ != nullptr;
    if (running_) {
        schedule();
    }
}

}  // namespace pellix
