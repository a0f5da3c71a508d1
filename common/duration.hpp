#pragma once
#include <chrono>
#include <cstdint>

namespace pellix {

using monoClock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated toward zero.
inline std::int64_t durationMillis(monoClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monoClock::now() - start).count();
}

}  // namespace pellix
