// Compiled with optimisation, unlike the rest of the test code: the streaming
// tests run these loops over gigabytes (tests/support/CMakeLists.txt).
#include "tests/support/byte_pattern.hpp"

#include <cstddef>

namespace pellix {

char patternAt(std::uint64_t offset) { return static_cast<char>((offset * 131 + (offset >> 13)) & 0xFF); }

void fillPattern(std::uint64_t offset, std::span<char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = patternAt(offset + i);
    }
}

bool matchesPattern(std::uint64_t offset, std::span<const char> in) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != patternAt(offset + i)) {
            return false;
        }
    }
    return true;
}

}  // namespace pellix
