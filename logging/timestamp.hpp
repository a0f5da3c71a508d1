#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

// The date and time of the last second a thread wrote, with their length: lines
// come many to a second.
struct timestampCache {
    std::int64_t second = 0;
    std::size_t size = 0;  // 0 until a second is kept
    char text[32];
};

// RFC 3339 in UTC with the fraction's trailing zeros removed (no point when it is
// zero): 2025-05-04T09:30:12.5Z, 2025-05-04T09:30:12Z. Any instant of the clock,
// its least and greatest included. Pure; keeps no state between calls.
std::string formatTimestamp(std::chrono::system_clock::time_point t);
// The same, appended to `out`; with `cache`, its second is taken from there when
// it is the same, and kept there otherwise.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t, timestampCache* cache = nullptr);

}  // namespace pellix
