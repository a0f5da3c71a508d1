#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/header_fields.hpp"
#include "common/incoming_request.hpp"

namespace pellix {

// The host part of the remote address (an IPv6 address without brackets), or the
// whole address when it cannot be split into host and port. Pure.
std::string_view forwardedFor(std::string_view remoteAddr);

// The three forwarding fields for `request`: X-Forwarded-Host (the Host as
// received), X-Forwarded-Proto ("https") and X-Forwarded-For. Views into `request`.
std::array<headerFieldView, 3> forwardingFields(const incomingRequest& request);

// How the head frames the body that follows it upstream.
struct bodyFraming {
    // A tunnel: the request line keeps the client's version and the client's
    // Content-Length passes as received, with the rest of its bytes unparsed.
    bool asReceived = false;
    // Otherwise the request goes as HTTP/1.1 and its body is framed by this hop:
    bool chunked = false;
    std::optional<std::uint64_t> contentLength = {};  // kept when the client sent one
};

// The head of the request to the upstream at `address` (host:port, also its Host
// line), for plain forwarding and for the upgrade tunnel alike: the method, the
// request URI and the version, Host, the client's fields in canonical form without
// the forwarding fields, then those three, then this hop's framing and the empty
// line. Plain forwarding also leaves the client's Trailer out. Pure.
std::string requestHead(const incomingRequest& request, std::string_view address, const bodyFraming& framing);
// The same into `head`, replacing what it held and keeping its room.
void writeRequestHead(std::string& head, const incomingRequest& request, std::string_view address,
                      const bodyFraming& framing);

}  // namespace pellix
