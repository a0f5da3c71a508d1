#pragma once
#include <chrono>
#include <cstdint>

namespace pellix {

using monoClock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated toward zero.
inline std::int64_t durationMillis(monoClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monoClock::now() - start).count();
}

// Microseconds since the Unix epoch of a wall-clock instant (now by default).
inline std::int64_t unixMicros(std::chrono::system_clock::time_point t = std::chrono::system_clock::now()) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace pellix
