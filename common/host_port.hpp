#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace pellix {

// Joins host and port as host:port; a host containing ':' is bracketed first, so
// "::1" and 3000 give "[::1]:3000". Pure.
std::string formatHostPort(std::string_view host, int port);

struct hostAndPort {
    std::string_view Host;
    std::string_view Port;
};

// Splits "host:port" or "[v6]:port". Fails (nullopt) on a missing port, a bare IPv6
// address or stray brackets. The views point into `address`. Pure.
std::optional<hostAndPort> splitHostPort(std::string_view address);

}  // namespace pellix
