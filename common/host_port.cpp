#include "common/host_port.hpp"

namespace pellix {

std::string formatHostPort(std::string_view host, int port) {
    std::string out;
    bool bracket = host.find(':') != std::string_view::npos;
    // Exactly the room needed: a short address then fits in the string itself,
    // with no allocation (bench/mallocs.sh).
    std::size_t digits = 1;
    for (int rest = port / 10; rest > 0; rest /= 10) {
        ++digits;
    }
    out.reserve(host.size() + (bracket ? 2 : 0) + 1 + digits + (port < 0 ? 1 : 0));
    if (bracket) {
        out += '[';
    }
    out += host;
    if (bracket) {
        out += ']';
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

std::optional<hostAndPort> splitHostPort(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host;
    std::size_t openFrom = 0;   // no '[' may appear from here on
    std::size_t closeFrom = 0;  // no ']' may appear from here on
    if (address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos || close + 1 != colon) {
            return std::nullopt;
        }
        host = address.substr(1, close - 1);
        openFrom = 1;
        closeFrom = close + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (address.find('[', openFrom) != std::string_view::npos ||
        address.find(']', closeFrom) != std::string_view::npos) {
        return std::nullopt;
    }
    return hostAndPort{host, address.substr(colon + 1)};
}

}  // namespace pellix
