/*
 * Keeps entries linked in arrival order, so a tick stops at the first one still too young.
 */
#include "http/loop/waiting_list.hpp"

namespace pellix {

void waitingList::add(waitingEntry& entry) {
    entry.since = ticks_;
    entry.prev = tail_;
    entry.next = nullptr;
    (tail_ ? tail_->next : head_) = &entry;
    tail_ = &entry;
    entry.listed = true;
    ++size_;
    if (!running_) {
        running_ = true;
        schedule();
    }
}

void waitingList::remove(waitingEntry& entry) {
    if (!entry.listed) {
        return;
    }
    (entry.prev ? entry.prev->next : head_) = entry.next;
    (entry.next ? entry.next->prev : tail_) = entry.prev;
    entry.listed = false;
    --size_;
}

void waitingList::schedule() {
    timer_.expires_after(period_);
    timer_.async_wait([this](errorCode) { tick(); });
}

void waitingList::tick() {
    ++ticks_;
    // With ticksToWait_ 2, an entry added at tick 5 is taken off at tick 7.
    while (head_ && head_->since + ticksToWait_ <= ticks_) {
        auto& entry = *head_;
        remove(entry);
        expire_(owner_, entry);
    }
    // running_ stayed true through the callbacks, so an add() from one started no second wait.
    running_ = head_ != nullptr;
    if (running_) {
        schedule();
    }
}

}  // namespace pellix
