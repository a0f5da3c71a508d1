#pragma once
#include <string_view>

// The names and texts of the top of the server, in one place.
namespace pellix {

// What every path the proxy answers itself begins with (the port list's paths
// are in ports/ports_texts.hpp).
inline constexpr std::string_view ownPathPrefix = "/__pellix/";

// The health endpoint's path and the type of its answer.
inline constexpr std::string_view healthCheckPath = "/__pellix/health";
inline constexpr std::string_view healthContentType = "application/json; charset=utf-8";

// The start of the proxy_listening message, followed by the listen address.
inline constexpr std::string_view listeningPrefix = "listening on http://";

#ifdef PELLIX_TEST_SEAMS
// Test-only, compiled in only where CMake's PELLIX_TEST_SEAMS is on (never in a
// Release build): a request for this path, on any Host, makes its connection's
// task throw.
inline constexpr std::string_view testOnlyThrowPath = "/__pellix/test-only/throw";
#endif

// Listener failures: "listen tcp <address>: <operation>: <error>" while opening,
// "accept tcp <address>: <error>" once serving.
inline constexpr std::string_view listenErrorPrefix = "listen tcp ";
inline constexpr std::string_view acceptErrorPrefix = "accept tcp ";

}  // namespace pellix
