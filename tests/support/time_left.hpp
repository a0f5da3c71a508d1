#pragma once
#include <chrono>

namespace pellix {

// The time from now until `until`, in whole milliseconds; zero or less once it
// has passed. For spreading one deadline over several steps.
inline std::chrono::milliseconds timeLeft(std::chrono::steady_clock::time_point until) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
}

}  // namespace pellix
