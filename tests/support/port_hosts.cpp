/*
 * Builds host names and matching proxy options from one shared domain, so the two agree.
 */
#include "tests/support/port_hosts.hpp"

#include <string_view>

namespace pellix {
namespace {

constexpr std::string_view portDomain = "localhost";

}  // namespace

std::string portHost(int port) { return std::to_string(port) + "." + std::string(portDomain); }

proxyOptions optionsFor(const std::vector<int>& ports) {
    std::string allowed;
    for (int p : ports) {
        // Ports 3000 and 3001 give "3000,3001"; an empty list gives an empty argument.
        allowed += (allowed.empty() ? "" : ",") + std::to_string(p);
    }
    return {.Args = {"-domain-suffix", std::string(portDomain), "-allowed-ports", allowed}};
}

}  // namespace pellix
