/*
 * Renders arbitrary bytes as quoted text with unprintable characters made visible. The input is
 * decoded one character at a time; printable ones are copied as they are, and the rest go to the
 * escape helpers.
 */
#include "config/quote_text.hpp"

#include <utf8proc.h>

#include <cstdint>

#include "common/text.hpp"

namespace pellix {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

bool isPrintable(utf8proc_int32_t c) {
    if (c == ' ') {
        return true;
    }
    // The range relies on the order of utf8proc's categories: letters, marks, numbers, punctuation
    // and symbols are contiguous, with separators and controls after them. A no-break space is
    // therefore escaped.
    auto category = utf8proc_category(c);
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
    // The highest digit comes first, padded with zeros: 0xA0 with 4 digits gives "00a0".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out.push_back(hexDigits[(value >> shift) & 0xF]);
    }
}

void appendEscaped(std::string& out, utf8proc_int32_t c) {
    switch (c) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    auto value = static_cast<std::uint32_t>(c);
    if (value < 0x20 || value == 0x7F) {
        out += "\\x";
        appendHex(out, value, 2);
    } else if (value < 0x10000) {
        out += "\\u";
        appendHex(out, value, 4);
    } else {
        out += "\\U";
        appendHex(out, value, 8);
    }
}

}  // namespace

std::string quoteText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        auto [c, n] = decodeUTF8(text);
        if (c < 0) {
            // An invalid byte stands alone; decoding resumes at the next byte.
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text.front()), 2);
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (isPrintable(c)) {
            out.append(text.substr(0, n));
        } else {
            appendEscaped(out, c);
        }
        text.remove_prefix(n);
    }
    out.push_back('"');
    return out;
}

}  // namespace pellix
