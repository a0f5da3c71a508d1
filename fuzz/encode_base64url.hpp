#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace pellix {

// The characters in the order of their 6-bit values.
inline constexpr std::string_view base64urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bytes` in base64url (RFC 4648, section 5), unpadded or padded with "=" to a
// multiple of four characters. The fuzz targets' own encoder, written apart from
// the decoder under test so the two can check each other.
inline std::string encodeBase64URL(std::string_view bytes, bool padded) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            out += base64urlAlphabet[(v >> shift) & 63];
        }
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        // One leftover byte takes two characters, two take three.
        for (std::size_t k = 0; k <= rest; ++k) {
            out += base64urlAlphabet[(v >> (18 - 6 * k)) & 63];
        }
        if (padded) {
            out.append(3 - rest, '=');
        }
    }
    return out;
}

}  // namespace pellix
