#include "common/json_string.hpp"

#include <utf8proc.h>

namespace pellix {

void appendJSONString(std::string& out, std::string_view text, bool escapeHtml) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (b < 0x20 || (escapeHtml && (b == '<' || b == '>' || b == '&'))) {
                        out += "\\u00";
                        out += hex[b >> 4];
                        out += hex[b & 0xF];
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        utf8proc_int32_t c = -1;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &c);
        if (n <= 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == 0x2028) {
            out += "\\u2028";
        } else if (c == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(text.data() + i, static_cast<std::size_t>(n));
        }
        i += static_cast<std::size_t>(n);
    }
    out += '"';
}

}  // namespace pellix
