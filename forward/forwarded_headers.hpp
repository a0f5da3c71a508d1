#pragma once
#include <array>
#include <string>
#include <string_view>

#include "common/header_fields.hpp"
#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"
#include "http/net.hpp"
#include "http/response_fields.hpp"

namespace pellix {

// The host part of the remote address (an IPv6 address without brackets), or the
// whole address when it cannot be split into host and port. Pure.
std::string_view forwardedFor(std::string_view remoteAddr);

// The three forwarding fields for `request`: X-Forwarded-Host (the Host as
// received), X-Forwarded-Proto ("https") and X-Forwarded-For. Views into `request`.
std::array<headerFieldView, 3> forwardingFields(const incomingRequest& request);

// Sets X-Forwarded-Host (the Host as received), X-Forwarded-Proto ("https") and
// X-Forwarded-For, each replacing every earlier value of its name. Pure.
void setForwardedHeaders(headerFields& fields, const incomingRequest& request);

// Appends every value of every field of `src` to `dst` under its canonical name.
void copyHeader(responseFields& dst, const parsedFields& src);

// How the body of an upstream request is framed.
struct bodyFraming {
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;  // kept when the client sent one
};

// The head of the request to the upstream at `port` of the configured target: the
// method, the request URI, HTTP/1.1, Host = the target address, the client's fields
// in canonical form with the forwarding fields set, then the body framing. Pure.
struct outboundRequest {
    std::string Address;  // target host:port, also the Host of the head
    std::string Head;     // ends with the empty line
};
outboundRequest makeOutboundRequest(const incomingRequest& request, int port, const proxyConfig& config,
                                    const bodyFraming& framing);

// Appends the request line and the Host line: the start of the head shared by
// plain forwarding and the upgrade tunnel.
void appendRequestLine(std::string& out, std::string_view method, std::string_view uri, int major, int minor,
                       std::string_view host);

}  // namespace pellix
