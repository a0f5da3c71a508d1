/*
 * Lists waiting reads and cancels those that outlast the list's delay, marking them as reclaimed.
 */
#include "http/sides/exchange_state.hpp"

namespace pellix {

parkedRead::~parkedRead() {
    // A read destroyed while listed would leave the list a dangling entry.
    if (listed) {
        owner->unpark(*this);
    }
}

void exchangeStates::park(parkedRead& read, tcpSocket& socket) {
    read.owner = this;
    read.socket = &socket;
    read.reclaimed = false;
    parked_.add(read);
}

void exchangeStates::reclaim(void*, waitingEntry& entry) {
    auto& read = static_cast<parkedRead&>(entry);
    read.reclaimed = true;
    errorCode ignored;
    read.socket->cancel(ignored);
}

}  // namespace pellix
