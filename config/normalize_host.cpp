/*
 * Reduces host text to one comparable form, so that the loopback test can match a short list byte
 * for byte.
 */
#include "config/read_config.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "config/settings.hpp"

namespace pellix {

std::string normalizeHost(std::string_view text) {
    std::string host = toLower(trimSpace(text));
    if (!host.empty() && host.back() == '.') {
        host.pop_back();  // one dot only: "a.." keeps "a."
    }
    if (host.empty()) {
        return host;
    }
    auto close = host.find(']');
    if (host.front() == '[' && close != std::string::npos) {
        return host.substr(1, close - 1);  // whatever follows the "]" is dropped
    }
    auto colon = host.find(':');
    bool oneColon = colon != std::string::npos && host.find(':', colon + 1) == std::string::npos;
    // A port is cut only at a single colon with something after it: "localhost:80" gives
    // "localhost", while "::1" and "localhost:" stay whole. The port's own characters are not
    // checked.
    if (oneColon && colon + 1 < host.size() && host.find('[') == std::string::npos &&
        close == std::string::npos) {
        return host.substr(0, colon);
    }
    return host;
}

bool isLoopbackHost(std::string_view host) {
    std::string normal = normalizeHost(host);
    return std::find(loopbackHosts.begin(), loopbackHosts.end(), normal) != loopbackHosts.end();
}

}  // namespace pellix
