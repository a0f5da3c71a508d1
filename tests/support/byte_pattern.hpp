#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace pellix {

// The byte at `offset` of the test streams: position-dependent, so a lost, doubled
// or reordered piece shows.
char patternAt(std::uint64_t offset);

// Fills `out` with the pattern's bytes from `offset` on.
void fillPattern(std::uint64_t offset, std::span<char> out);

// Whether `in` holds the pattern's bytes from `offset` on.
bool matchesPattern(std::uint64_t offset, std::span<const char> in);

// The pattern's first `size` bytes.
inline std::string patternText(std::size_t size) {
    std::string out(size, '\0');
    fillPattern(0, out);
    return out;
}

}  // namespace pellix
