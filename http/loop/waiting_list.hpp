#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/loop/net.hpp"

namespace pellix {

// An entry's place in a waitingList: the tick it began waiting at and its
// neighbours. The entry's type derives from it.
struct waitingEntry {
    std::uint64_t since = 0;
    waitingEntry* prev = nullptr;
    waitingEntry* next = nullptr;
    bool listed = false;
};

// Things waiting, oldest first, swept by one timer that runs only while
// something is listed. At each tick, every entry listed `ticksToWait` ticks ago
// or earlier is taken off and handed to `expire` with the list's owner: with 1,
// all listed before the tick (so after between none and one period); with 2,
// those that were listed at the previous tick already (between one and two).
// Adding and removing cost a few pointer moves and no system call; the timer is
// set once per period, not per entry.
class waitingList {
public:
    using expireFn = void (*)(void* owner, waitingEntry& entry);

    waitingList(executorType ex, std::chrono::milliseconds period, unsigned ticksToWait, expireFn expire,
                void* owner)
        : timer_(std::move(ex)), period_(period), ticksToWait_(ticksToWait), expire_(expire), owner_(owner) {}
    waitingList(const waitingList&) = delete;
    waitingList& operator=(const waitingList&) = delete;

    void add(waitingEntry& entry);
    // Nothing happens for an entry that is not listed.
    void remove(waitingEntry& entry);
    std::size_t size() const { return size_; }

private:
    void schedule();
    void tick();

    steadyTimer timer_;
    std::chrono::milliseconds period_;
    unsigned ticksToWait_;
    expireFn expire_;
    void* owner_;
    bool running_ = false;
    std::uint64_t ticks_ = 0;
    std::size_t size_ = 0;
    waitingEntry* head_ = nullptr;  // the oldest first
    waitingEntry* tail_ = nullptr;
};

}  // namespace pellix
