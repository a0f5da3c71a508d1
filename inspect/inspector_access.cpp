/*
 * Answers yes or no about a request from its host, peer address and header fields: whether the
 * host is one of the proxy's own, whether the peer is local, and whether a replay comes from the
 * same origin. The two address questions share one loopback test, which takes text that doesn't
 * parse as no. Nothing is kept between calls.
 */
#include "inspect/inspector_access.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "config/read_config.hpp"
#include "inspect/inspector_texts.hpp"

namespace pellix {
namespace {

bool isUnder(std::string_view name, std::string_view domain) {
    // Every name ends with an empty domain, so without this one ending in a dot would match.
    if (domain.empty()) {
        return false;
    }
    // The dot keeps the match to whole labels: a.localhost is under localhost, mylocalhost is not.
    return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                              name[name.size() - domain.size() - 1] == '.');
}

// 127.0.0.0/8 or ::1, in any spelling inet_pton takes, and 127.0.0.0/8 mapped
// into IPv6 (::ffff:127.0.0.1).
bool isLoopbackAddress(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        // A mapped IPv4 address fills bytes 12 to 15, so byte 12 is its first octet.
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

// The address of ip:port or [ip]:port.
std::string_view addressOf(std::string_view remoteAddr) {
    if (remoteAddr.starts_with('[')) {
        // "[::1]:80" gives "::1"; an unclosed bracket gives an empty address, which is not
        // loopback.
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
    // Presence alone decides, whatever the value, so even a loopback peer is refused with one of
    // these.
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
    // Absent Sec-Fetch-Site or Origin passes; one that is present must match, Origin exactly, with
    // any port in `host`.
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
