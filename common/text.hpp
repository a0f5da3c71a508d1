#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix {

// One character from the start of non-empty `text`: its code point and length in
// bytes, or Code -1 and Size 1 for a byte that is not part of valid UTF-8 (stray,
// truncated, overlong, surrogate, above U+10FFFF). Pure.
struct utf8Char {
    std::int32_t Code;
    std::size_t Size;
};
utf8Char decodeUTF8(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends. Bytes that
// are not valid UTF-8 are never white space. Pure.
std::string_view trimSpace(std::string_view text);

// Unicode simple lower-case mapping, one character at a time; bytes that are not
// valid UTF-8 are copied unchanged. Pure.
std::string toLower(std::string_view text);

// Case-insensitive comparison under Unicode simple case folding. Pure.
bool equalFold(std::string_view a, std::string_view b);

// Case-insensitive comparison of ASCII letters only, for protocol tokens.
inline bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace pellix
