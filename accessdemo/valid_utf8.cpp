#include "accessdemo/valid_utf8.hpp"

#include <utf8proc.h>

namespace pellix {
namespace {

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
        utf8proc_int32_t c = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &c);
        if (n <= 0) {
            out.append(replacementCharacter);
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, static_cast<std::size_t>(n)));
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace pellix
