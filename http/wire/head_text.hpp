#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pellix {

// A message head read back from its bytes as received, for showing it: the
// start line's parts and the field lines ("Name: value" CR LF each, names as
// received, in order; a folded value unfolded, as the parser reads it).
struct headText {
    std::string Method;  // requests
    std::string Target;  // requests
    unsigned Status = 0;  // responses
    int Major = 1;
    int Minor = 1;
    std::string FieldLines;
};

// The head in `bytes` (start line to the empty line, as a peer sent it), read
// by Beast's parser; nothing when the bytes hold no whole head. Pure.
std::optional<headText> readRequestHead(std::string_view bytes);
std::optional<headText> readResponseHead(std::string_view bytes);

}  // namespace pellix
