#pragma once
#include <string_view>

#include "common/header_fields.hpp"
#include "config/proxy_config.hpp"

namespace pellix {

// Whether `host`, a Host value as received, names this proxy itself: the domain
// suffix or a name under it, "localhost" or a name under it, or a loopback
// address (127.0.0.0/8, ::1), with or without a port. A page elsewhere that
// points its own name at 127.0.0.1 does not pass. Pure.
bool isOwnHost(std::string_view host, const proxyConfig& config);

// Whether a request comes from a client of this machine itself: its peer
// (`remoteAddr`, ip:port) is a loopback address, and it carries none of the
// fields Cloudflare's edge adds to every request it passes on. Pure.
bool fromThisMachine(std::string_view remoteAddr, const headerFields& fields);

// Whether a replay request is one the inspector's own page made: it carries the
// replay field (which a page elsewhere cannot send without a preflight that is
// never granted), no Sec-Fetch-Site but same-origin, and no Origin but its
// own (http or https, `host` as received). Pure.
bool sameOriginReplay(const headerFields& fields, std::string_view host);

}  // namespace pellix
