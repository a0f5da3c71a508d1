#pragma once
#include <string_view>

namespace pellix {

// True when an item of the comma-separated `value`, trimmed, equals `token` under
// case folding.
bool headerContainsToken(std::string_view value, std::string_view token);

// What the Transfer-Encoding of a message (its values joined by commas, in order)
// makes of the body. Only chunked alone is a coding this server speaks: a list
// that does not end in chunked, or names it twice, leaves the body's end unknown
// (`unframed`); another coding before chunked is `unsupported`.
enum class transferCoding { chunked, unframed, unsupported };
transferCoding classifyTransferEncoding(std::string_view codings);

}  // namespace pellix
