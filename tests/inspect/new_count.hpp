#pragma once
#include <cstdint>

namespace pellix {

// How many times operator new (any form but the aligned ones) has been called in
// this executable so far. Counted by the replacement in new_count.cpp.
std::uint64_t newCalls();

}  // namespace pellix
