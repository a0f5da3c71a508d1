#pragma once
#include <string>
#include <string_view>

namespace pellix {

// Appends `text` to `out` as a JSON string in double quotes. Escapes '"', '\\',
// control bytes (\b \f \n \r \t by name, the rest as \u00xx), U+2028 and U+2029;
// every byte that is not part of valid UTF-8 becomes \ufffd. With `escapeHtml`,
// '<', '>' and '&' become \u003c, \u003e and \u0026. Pure.
void appendJSONString(std::string& out, std::string_view text, bool escapeHtml = false);

// The most bytes the JSON string of a text of `size` bytes takes: two quotes and
// six bytes ("\u00xx", "\ufffd") for each byte of the text.
constexpr std::size_t maxJSONStringSize(std::size_t size) { return 6 * size + 2; }

// The same JSON string written at `out`, which has room for maxJSONStringSize of
// the text; returns the end of what was written.
char* writeJSONString(char* out, std::string_view text, bool escapeHtml = false);

}  // namespace pellix
