#pragma once
#include <string_view>

// Every reply text and error text of forwarding and the upgrade tunnel, in one place.
namespace pellix {

// Replies, before the client's connection is taken over.
inline constexpr std::string_view upstreamErrorPrefix = "upstream error: ";  // then the error and "\n"
inline constexpr std::string_view hijackUnsupportedText = "connection hijacking is not supported\n";
inline constexpr std::string_view chunkedUpgradeText = "upgrade request with a chunked body";

// Error texts of records and replies; each is followed by the address or the
// system's error message.
inline constexpr std::string_view clientGoneText = "client went away before the upstream answered";
inline constexpr std::string_view readingBodyText = "reading request body: ";
inline constexpr std::string_view writingRequestText = "writing request to ";
inline constexpr std::string_view readingResponseText = "reading response from ";
inline constexpr std::string_view writingUpgradeText = "writing upgrade request to ";

}  // namespace pellix
