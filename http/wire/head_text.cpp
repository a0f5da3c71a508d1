/*
 * Finds a field's value in CR LF separated lines, ignoring ASCII case in names.
 */
#include "http/wire/head_text.hpp"

namespace pellix {
namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The first match wins. The result points into `lines`; an absent name and an empty value both
// come back empty.
std::string_view fieldLineValue(std::string_view lines, std::string_view name) {
    while (!lines.empty()) {
        std::size_t end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        // An unterminated last line leaves `end` at npos, where adding 2 would wrap to 1.
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
        std::size_t colon = line.find(": ");
        if (colon != std::string_view::npos && sameLetters(line.substr(0, colon), name)) {
            return line.substr(colon + 2);
        }
    }
    return {};
}

}  // namespace pellix
