#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pellix {

// Decodes base64url (the URL- and filename-safe alphabet of RFC 4648): first as
// unpadded text, then, if that fails, as text padded with "=" to a multiple of four
// characters; the error is that of the second attempt. Non-zero bits left over in
// the last character are ignored. Pure; never throws.
Result<std::string> decodeBase64URL(std::string_view text);

}  // namespace pellix
