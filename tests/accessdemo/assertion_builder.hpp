#pragma once
#include <string>
#include <string_view>

namespace pellix {

// Test-side base64url encoder, written independently of the decoder under test.
inline std::string encodeBase64URL(std::string_view bytes, bool padded = false) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) {
            out += alphabet[(n >> 6) & 63];
        }
        if (padded) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

// A JWT of the usual three parts whose payload is `json`; header and signature are
// fixed and never looked at.
inline std::string assertionFor(std::string_view json) {
    return "eyJhbGciOiJSUzI1NiJ9." + encodeBase64URL(json) + ".c2lnbmF0dXJl";
}

}  // namespace pellix
