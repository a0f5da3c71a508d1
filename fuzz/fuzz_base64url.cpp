// Base64url decoding of any text, checked against the harness's own encoder: every
// byte string survives both encodings, and a text that decodes spells exactly the
// bytes it decodes to, up to the unused low bits of its last character.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accessdemo/base64url.hpp"
#include "fuzz/encode_base64url.hpp"

namespace {

using namespace pellix;

void decodesBack(std::string_view bytes, bool padded) {
    Result<std::string> got = decodeBase64URL(encodeBase64URL(bytes, padded));
    if (!got || got.value() != bytes) {
        std::abort();
    }
}

// Whether `text` (padding removed) spells `bytes`: the same characters but the
// last, and in the last the bits that hold data. Encoded bytes left over after
// whole groups of three use all 6, 2 or 4 bits of the last character.
bool spells(std::string_view text, std::string_view bytes) {
    std::string expected = encodeBase64URL(bytes, false);
    if (expected.size() != text.size()) {
        return false;
    }
    if (text.empty()) {
        return true;
    }
    constexpr std::array<std::size_t, 3> usedBits{0x3F, 0x30, 0x3C};
    std::size_t mask = usedBits[bytes.size() % 3];
    std::size_t last = text.size() - 1;
    return text.substr(0, last) == std::string_view(expected).substr(0, last) &&
           (base64urlAlphabet.find(text[last]) & mask) == (base64urlAlphabet.find(expected[last]) & mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    decodesBack(input, false);
    decodesBack(input, true);

    Result<std::string> decoded = decodeBase64URL(input);
    if (!decoded) {
        return 0;
    }
    std::string_view text = input;
    while (text.ends_with('=')) {
        text.remove_suffix(1);
    }
    if (!spells(text, decoded.value())) {
        std::abort();
    }
    return 0;
}
