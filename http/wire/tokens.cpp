/*
 * Splits comma-separated header values in place, one function seeking a token, the other judging
 * whether a Transfer-Encoding leaves the body's end known.
 */
#include "http/wire/tokens.hpp"

#include "common/text.hpp"

namespace pellix {

bool headerContainsToken(std::string_view value, std::string_view token) {
    for (;;) {
        auto comma = value.find(',');
        if (equalFold(trimSpace(value.substr(0, comma)), token)) {
            return true;
        }
        // Tested before the step past the comma: npos + 1 wraps to 0, so nothing would be removed
        // and the loop would never end.
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

transferCoding classifyTransferEncoding(std::string_view codings) {
    int chunkedSeen = 0;
    bool lastChunked = false;
    bool other = false;
    for (;;) {
        auto comma = codings.find(',');
        auto item = codings.substr(0, comma);
        // Optional white space around items; empty items count for nothing.
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            lastChunked = equalsIgnoreAsciiCase(item, "chunked");
            chunkedSeen += lastChunked ? 1 : 0;
            other = other || !lastChunked;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        codings.remove_prefix(comma + 1);
    }
    // "chunked, gzip", "chunked, chunked" and a list without items are unframed; "gzip, chunked"
    // gets past this with `other` set and is unsupported, while "chunked," counts as chunked
    // alone.
    if (!lastChunked || chunkedSeen > 1) {
        return transferCoding::unframed;
    }
    return other ? transferCoding::unsupported : transferCoding::chunked;
}

}  // namespace pellix
