/*
 * Substitutes many strings in a single scan, using a table of first bytes to avoid comparing pairs
 * where none can begin.
 */
#include "accessdemo/text_replacer.hpp"

#include <array>
#include <cassert>

namespace pellix {

std::string replaceAll(std::string_view text, std::span<const replacement> pairs) {
    // Bytes that begin some `From`; any other byte is copied without looking further.
    std::array<bool, 256> starts{};
    for (const replacement& pair : pairs) {
        // An empty From has no first byte to mark, and matching one would leave i unmoved.
        assert(!pair.From.empty());
        starts[static_cast<unsigned char>(pair.From.front())] = true;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const replacement* match = nullptr;
        if (starts[static_cast<unsigned char>(text[i])]) {
            for (const replacement& pair : pairs) {
                // Order matters when one From begins another: with "a" listed before "ab", the
                // input "ab" matches "a".
                if (text.substr(i).starts_with(pair.From)) {
                    match = &pair;
                    break;
                }
            }
        }
        if (match == nullptr) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        out.append(match->To);
        i += match->From.size();
    }
    return out;
}

}  // namespace pellix
