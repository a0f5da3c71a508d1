#pragma once
#include <chrono>
#include <string>

namespace pellix {

// RFC 3339 in UTC with the fraction's trailing zeros removed (no point when it is
// zero): 2025-05-04T09:30:12.5Z, 2025-05-04T09:30:12Z. Any instant of the clock,
// its least and greatest included. Pure; keeps no state between calls.
std::string formatTimestamp(std::chrono::system_clock::time_point t);
// The same, appended to `out`.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace pellix
