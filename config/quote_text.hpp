#pragma once
#include <string>
#include <string_view>

namespace pellix {

// The text in double quotes, with '"' and '\' escaped by a backslash, the control
// characters that have one written as \a \b \f \n \r \t \v, other control bytes and
// bytes that are not valid UTF-8 as \xNN, and any other character that is not
// printable (Unicode letter, mark, number, punctuation or symbol, or the ASCII
// space) as \uNNNN or \UNNNNNNNN. Hex digits are lower case. Pure.
std::string quoteText(std::string_view text);

}  // namespace pellix
