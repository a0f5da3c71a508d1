#pragma once
#include <string_view>

namespace pellix {

// The help text the binary prints for -h and --help, and after a flag error,
// exactly as a user sees it. Header only: the tests of the pure folders include
// it without linking the socket helpers.
inline constexpr std::string_view usageText =
    "Usage of ruma-pellix-proxy:\n"
    "  -allow-any-host\n"
    "    \tallow any Host suffix\n"
    "  -allow-non-loopback-target\n"
    "    \tallow non-loopback upstream target host\n"
    "  -allowed-ports string\n"
    "    \tcomma-separated allowed upstream ports, or * (default \"3000,5173,8000,8080\")\n"
    "  -domain-suffix string\n"
    "    \trequired dev host suffix\n"
    "  -host string\n"
    "    \tproxy listen host (default \"127.0.0.1\")\n"
    "  -port string\n"
    "    \tproxy listen port (default \"18787\")\n"
    "  -target-host string\n"
    "    \tupstream target host (default \"127.0.0.1\")\n";

}  // namespace pellix
