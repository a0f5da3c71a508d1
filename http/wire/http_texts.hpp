#pragma once
#include <string_view>

// Every reply text and fixed line the HTTP layer writes itself, in one place.
namespace pellix {

inline constexpr std::string_view plainTextType = "text/plain; charset=utf-8";

// Answers to a request refused before any handler saw it.
inline constexpr std::string_view badRequestText = "400 Bad Request\n";
inline constexpr std::string_view headerTooLargeText = "431 Request Header Fields Too Large\n";
inline constexpr std::string_view notImplementedText = "501 Not Implemented\n";

// The interim answer to "Expect: 100-continue", sent once the body is wanted.
inline constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace pellix
