#pragma once
#include <string>
#include <string_view>

#include "accessdemo/access_claims.hpp"

namespace pellix {

struct decodedAssertion {
    accessClaims Claims = boost::json::object();  // absent only after a payload of null
    std::string DecodeError;                      // empty, or one of the three decode error texts
};

// Decodes the payload (the second dot-separated part) of a JWT for display. The
// header and signature are neither decoded nor checked. An empty assertion is no
// error. On an error Claims is an empty map. Pure; never throws.
decodedAssertion decodeAccessJWTPayload(std::string_view assertion);

}  // namespace pellix
