#pragma once
#include <string_view>

#include "common/incoming_request.hpp"

namespace pellix {

// Fills the target's parts of `request`; false when it is not a request target the
// server takes. An origin-form target is taken whenever its path's escapes decode:
// bytes a URL would escape ("|", "{", raw UTF-8) are escaped in EscapedPath, valid
// escapes stay as received, and the query is kept as received, whatever it holds.
// An absolute-form target's path and query are taken the same way; its scheme and
// authority must parse as they are.
bool parseTarget(std::string_view method, std::string_view target, incomingRequest& request);

}  // namespace pellix
