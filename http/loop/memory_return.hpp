#pragma once
#include <chrono>
#include <cstddef>

#include "http/loop/net.hpp"

namespace pellix {

// Gives the heap's free pages back to the system after a spike of connections.
// The allocator keeps freed memory for reuse, so without this the memory of
// thousands of connections stays resident after they close (bench/idle.sh,
// memory after a spike). Once this worker's open connections have fallen to half
// of their peak since the last return, and the peak was large, the free pages
// are returned `delay` later, the closes of one burst together.
class memoryReturn {
public:
    static constexpr auto delay = std::chrono::seconds(1);
    static constexpr std::size_t largePeak = 512;

    explicit memoryReturn(executorType ex) : timer_(std::move(ex)) {}
    memoryReturn(const memoryReturn&) = delete;
    memoryReturn& operator=(const memoryReturn&) = delete;

    void opened() {
        if (++open_ > peak_) {
            peak_ = open_;
        }
    }
    void closed();

private:
    steadyTimer timer_;
    std::size_t open_ = 0;
    std::size_t peak_ = 0;  // since the last return
    bool pending_ = false;
};

}  // namespace pellix
