#pragma once
#include <string_view>

#include "http/wire/beast_http.hpp"

namespace pellix {

// The canonical form of the name of a field Beast knows by its id
// ("Content-Type" for http::field::content_type), made once before main; the
// empty text for http::field::unknown. Safe from any thread.
std::string_view canonicalFieldName(http::field id);

}  // namespace pellix
