/*
 * Copies ASCII bytes directly and decodes the rest, writing the replacement character where
 * decodeUTF8 gives a negative code point.
 */
#include "accessdemo/valid_utf8.hpp"

#include "common/text.hpp"

namespace pellix {
namespace {

// Three bytes long, so the output can outgrow the size reserved from the input.
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::string toValidUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            out.push_back(text.front());
            text.remove_prefix(1);
            continue;
        }
        auto [c, n] = decodeUTF8(text);
        out.append(c < 0 ? replacementCharacter : text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

}  // namespace pellix
