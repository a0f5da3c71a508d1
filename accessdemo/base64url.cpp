#include "accessdemo/base64url.hpp"

#include <cstdint>
#include <optional>

namespace pellix {
namespace {

// The 6-bit value of a character of the URL-safe alphabet, or -1.
int sextet(char ch) {
    if (ch >= 'A' && ch <= 'Z') {
        return ch - 'A';
    }
    if (ch >= 'a' && ch <= 'z') {
        return ch - 'a' + 26;
    }
    if (ch >= '0' && ch <= '9') {
        return ch - '0' + 52;
    }
    if (ch == '-') {
        return 62;
    }
    if (ch == '_') {
        return 63;
    }
    return -1;
}

Error illegalByte(std::size_t index) {
    return Error{"illegal base64url data at input byte " + std::to_string(index)};
}

// Appends the bytes of `text`, which holds alphabet characters only; bits that do
// not fill a whole byte at the end are dropped.
std::optional<Error> appendSextets(std::string& out, std::string_view text) {
    std::uint32_t bits = 0;
    int pending = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int value = sextet(text[i]);
        if (value < 0) {
            return illegalByte(i);
        }
        bits = ((bits << 6) | static_cast<std::uint32_t>(value)) & 0xFFFF;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    return std::nullopt;
}

Result<std::string> decodeUnpadded(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    if (auto err = appendSextets(out, text)) {
        return *err;
    }
    // A lone character after the last full group of four carries less than a byte.
    if (text.size() % 4 == 1) {
        return illegalByte(text.size() - 1);
    }
    return out;
}

// `text` has a multiple of four characters, so once "=" or "==" is cut off its end
// the rest ends in a group of two or three characters, both of which hold whole
// bytes. An "=" anywhere else is not in the alphabet.
Result<std::string> decodePadded(std::string_view text) {
    std::string_view body = text;
    if (body.ends_with("==")) {
        body.remove_suffix(2);
    } else if (body.ends_with('=')) {
        body.remove_suffix(1);
    }
    std::string out;
    out.reserve(body.size() / 4 * 3 + 2);
    if (auto err = appendSextets(out, body)) {
        return *err;
    }
    return out;
}

}  // namespace

Result<std::string> decodeBase64URL(std::string_view text) {
    if (auto raw = decodeUnpadded(text)) {
        return raw;
    }
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    return decodePadded(padded);
}

}  // namespace pellix
