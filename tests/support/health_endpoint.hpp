#pragma once
#include <string_view>

namespace pellix {

// The path on which the proxy answers its health document itself, on any Host.
inline constexpr std::string_view healthPath = "/__pellix/health";
// The Content-Type of the health answer.
inline constexpr std::string_view healthContentType = "application/json; charset=utf-8";

}  // namespace pellix
