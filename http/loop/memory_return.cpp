/*
 * Counts closes and starts at most one delayed heap trim at a time.
 */
#include "http/loop/memory_return.hpp"

#include <malloc.h>

namespace pellix {

void memoryReturn::closed() {
    --open_;
    // A peak of 600 starts the timer at 300 open.
    if (pending_ || peak_ < largePeak || open_ > peak_ / 2) {
        return;
    }
    pending_ = true;
    timer_.expires_after(delay);
    timer_.async_wait([this](errorCode) {
        pending_ = false;
        peak_ = open_;
        ::malloc_trim(0);
    });
}

}  // namespace pellix
