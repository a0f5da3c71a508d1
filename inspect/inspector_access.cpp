#include "inspect/inspector_access.hpp"

#include <array>
#include <string>

#include "config/read_config.hpp"
#include "inspect/inspector_texts.hpp"

namespace pellix {
namespace {

bool isUnder(std::string_view name, std::string_view domain) {
    if (domain.empty()) {
        return false;
    }
    return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                              name[name.size() - domain.size() - 1] == '.');
}

// 127.0.0.0/8 as dotted decimal, or ::1 (any spelling of it: "::1", "0:0::1", ...).
bool isLoopbackAddress(std::string_view ip) {
    if (ip.starts_with("127.")) {
        int dots = 0;
        for (char c : ip) {
            if (c == '.') {
                ++dots;
            } else if (c < '0' || c > '9') {
                return false;
            }
        }
        return dots == 3;
    }
    if (ip.starts_with("::ffff:127.")) {
        return isLoopbackAddress(ip.substr(7));
    }
    if (ip.find(':') == std::string_view::npos || !ip.ends_with("1")) {
        return false;
    }
    // All groups zero but the last, which is 1.
    std::string_view head = ip.substr(0, ip.size() - 1);
    if (!head.ends_with(':')) {
        // "...:0001" and the like
        while (!head.empty() && head.back() == '0') {
            head.remove_suffix(1);
        }
        if (!head.ends_with(':')) {
            return false;
        }
    }
    for (char c : head) {
        if (c != ':' && c != '0') {
            return false;
        }
    }
    return true;
}

// The address of ip:port or [ip]:port.
std::string_view addressOf(std::string_view remoteAddr) {
    if (remoteAddr.starts_with('[')) {
        std::size_t close = remoteAddr.find(']');
        return close == std::string_view::npos ? std::string_view{} : remoteAddr.substr(1, close - 1);
    }
    std::size_t colon = remoteAddr.rfind(':');
    return colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon);
}

}  // namespace

bool isOwnHost(std::string_view host, const proxyConfig& config) {
    std::string name = normalizeHost(host);
    if (name.empty()) {
        return false;
    }
    return isUnder(name, config.DomainSuffix) || isUnder(name, "localhost") || isLoopbackAddress(name);
}

bool fromThisMachine(std::string_view remoteAddr, const headerFields& fields) {
    for (std::string_view edgeField : edgeFields) {
        if (fields.has(edgeField)) {
            return false;
        }
    }
    return isLoopbackAddress(addressOf(remoteAddr));
}

bool sameOriginReplay(const headerFields& fields, std::string_view host) {
    if (fields.get(replayField) != replayFieldValue) {
        return false;
    }
    if (fields.has("Sec-Fetch-Site") && fields.get("Sec-Fetch-Site") != "same-origin") {
        return false;
    }
    if (fields.has("Origin")) {
        std::string_view origin = fields.get("Origin");
        return origin == "http://" + std::string(host) || origin == "https://" + std::string(host);
    }
    return true;
}

}  // namespace pellix
