/*
 * Decodes UTF-8 one character at a time through utf8proc to trim white space, lower-case text and
 * compare it ignoring case. The public functions rest on decodeUTF8, which reports an undecodable
 * byte as code -1 and size 1, so their loops always advance and bad bytes are kept, not dropped.
 * Trimming and lower-casing first test for plain ASCII, which needs no decoding.
 */
#include "common/text.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace pellix {
namespace {

bool isWhiteSpace(utf8proc_int32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The last character of `text`, walking back over at most three continuation bytes.
utf8Char decodeLast(std::string_view text) {
    // `text` must not be empty, or the subtraction wraps.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    // A decode counts only if it ends exactly at the end of `text`. For "a" then a stray 0x80, 'a'
    // ends one byte early and 0x80 alone fails, so the result is -1.
    for (; start < text.size(); ++start) {
        auto d = decodeUTF8(text.substr(start));
        if (d.Code >= 0 && start + d.Size == text.size()) {
            return d;
        }
    }
    return {-1, 1};
}

void appendUtf8(std::string& out, utf8proc_int32_t c) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(c, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

utf8Char decodeUTF8(std::string_view text) {
    utf8proc_int32_t c = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &c);
    // Empty text also lands here with size 1, so callers check for it before removing that many
    // bytes.
    if (n <= 0) {
        return {-1, 1};
    }
    return {c, static_cast<std::size_t>(n)};
}

std::string_view trimSpace(std::string_view text) {
    // Most texts neither start nor end with white space: two byte tests then (a
    // byte from 0x80 on needs decoding first).
    auto plainEnd = [](char ch) {
        auto b = static_cast<unsigned char>(ch);
        return b < 0x80 && !isWhiteSpace(b);
    };
    if (text.empty() || (plainEnd(text.front()) && plainEnd(text.back()))) {
        return text;
    }
    while (!text.empty()) {
        auto d = decodeUTF8(text);
        if (d.Code < 0 || !isWhiteSpace(d.Code)) {
            break;
        }
        text.remove_prefix(d.Size);
    }
    while (!text.empty()) {
        auto d = decodeLast(text);
        if (d.Code < 0 || !isWhiteSpace(d.Code)) {
            break;
        }
        text.remove_suffix(d.Size);
    }
    return text;
}

std::string toLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
        out.assign(text);
        for (char& ch : out) {
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
        }
        return out;
    }
    while (!text.empty()) {
        auto d = decodeUTF8(text);
        if (d.Code < 0) {
            out.push_back(text.front());
        } else {
            // The lower case can take more bytes than the original (U+023A has two, its U+2C65
            // three), so `out` may outgrow the reserve.
            appendUtf8(out, utf8proc_tolower(d.Code));
        }
        text.remove_prefix(d.Size);
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        auto da = decodeUTF8(a);
        auto db = decodeUTF8(b);
        if (da.Code < 0 || db.Code < 0) {
            // Invalid bytes only match the same byte.
            if (da.Code != db.Code || a.front() != b.front()) {
                return false;
            }
        } else if (da.Code != db.Code && utf8proc_tolower(da.Code) != utf8proc_tolower(db.Code) &&
                   utf8proc_toupper(da.Code) != utf8proc_toupper(db.Code)) {
            return false;
        }
        // Each side advances by its own size: the Kelvin sign U+212A has three bytes and matches
        // the single byte 'k'.
        a.remove_prefix(da.Size);
        b.remove_prefix(db.Size);
    }
    return a.empty() && b.empty();
}

}  // namespace pellix
