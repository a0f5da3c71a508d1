/*
 * Copies text byte by byte, turning the five characters that can act as markup into character
 * references, so that the result reads as plain text in element content or a quoted attribute.
 */
#include "accessdemo/escape_html.hpp"

namespace pellix {

std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&':
                // The new "&" goes to the output and is not read again: "a<b" gives "a&lt;b".
                out.append("&amp;");
                break;
            case '\'':
                out.append("&#39;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&#34;");
                break;
            default:
                out.push_back(ch);
        }
    }
    return out;
}

}  // namespace pellix
