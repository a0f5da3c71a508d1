#pragma once
#include <string_view>

#include "accessdemo/access_claims.hpp"
#include "common/result.hpp"

namespace pellix {

// Parses one JSON document whose top level is an object (the claims) or null (absent
// claims); anything else, malformed JSON, anything but white space after the document
// and nesting deeper than 10000 levels fail. A repeated key keeps its last value.
// Every number becomes a double, correctly rounded; a number too large for a double
// fails, one too small becomes zero. Invalid UTF-8 and escapes of lone UTF-16
// surrogates read as U+FFFD. Pure; never throws.
Result<accessClaims> parseClaimsJSON(std::string_view json);

}  // namespace pellix
