#pragma once
#include <string>
#include <string_view>

namespace pellix {

// `text` with every byte that is not part of valid UTF-8 (stray continuation bytes,
// truncated or overlong sequences, encoded surrogates, code points above U+10FFFF)
// replaced by U+FFFD, one replacement per byte. Pure.
std::string toValidUTF8(std::string_view text);

}  // namespace pellix
