/*
 * Builds the head of an upstream request in one string, and supplies the three forwarding fields
 * that tell the upstream about the client's side. makeOutboundRequest writes the request line and
 * Host, then the client's fields that remain, the forwarding fields, and last the body framing.
 * The same three fields can also be set on a separate field collection.
 */
#include "forward/forwarded_headers.hpp"

#include <algorithm>

#include "common/host_port.hpp"
#include "common/text.hpp"

namespace pellix {

std::string_view forwardedFor(std::string_view remoteAddr) {
    // Both results are views, so they stay valid only as long as the text behind remoteAddr.
    if (auto split = splitHostPort(remoteAddr)) {
        return split->Host;
    }
    return remoteAddr;
}

std::array<headerFieldView, 3> forwardingFields(const incomingRequest& request) {
    return {{{"X-Forwarded-Host", request.Host},
             {"X-Forwarded-Proto", "https"},
             {"X-Forwarded-For", forwardedFor(request.RemoteAddr)}}};
}

void setForwardedHeaders(headerFields& fields, const incomingRequest& request) {
    for (const auto& f : forwardingFields(request)) {
        fields.set(f.Name, f.Value);
    }
}

void copyHeader(responseFields& dst, const parsedFields& src) {
    for (std::size_t i = 0; i < src.size(); ++i) {
        dst.addCanonical(src[i]);
    }
}

void appendRequestLine(std::string& out, std::string_view method, std::string_view uri, int major, int minor,
                       std::string_view host) {
    out += method;
    out += ' ';
    out += uri;
    out += " HTTP/";
    // Holds for a single digit only: '0' + 1 gives '1', but 10 would give ':'.
    out += static_cast<char>('0' + major);
    out += '.';
    out += static_cast<char>('0' + minor);
    out += "\r\n";
    appendFieldLine(out, "Host", host);
}

outboundRequest makeOutboundRequest(const incomingRequest& request, int port, const proxyConfig& config,
                                    const bodyFraming& framing) {
    outboundRequest out{formatHostPort(config.TargetHost, port), {}};
    auto forwarding = forwardingFields(request);
    std::size_t size = 96 + out.Address.size() + request.EscapedPath.size() + request.RawQuery.size();
    for (const auto& f : request.Header) {
        size += f.Name.size() + f.Value.size() + 4;
    }
    for (const auto& f : forwarding) {
        size += f.Name.size() + f.Value.size() + 4;
    }
    out.Head.reserve(size);
    // The same lines as a copy of the fields with setForwardedHeaders applied, written
    // without making the copy: the forwarding fields replace incoming ones and come
    // last. The body's framing is this hop's own, added after them.
    appendRequestLine(out.Head, request.Method, request.requestURI(), 1, 1, out.Address);
    for (const auto& f : request.Header) {
        bool replaced = std::any_of(forwarding.begin(), forwarding.end(),
                                    [&](const headerFieldView& r) { return equalsIgnoreAsciiCase(f.Name, r.Name); });
        // The client's Content-Length must go because the framing below may write one of its own,
        // and two could contradict each other.
        if (replaced || equalsIgnoreAsciiCase(f.Name, "Content-Length") || equalsIgnoreAsciiCase(f.Name, "Trailer")) {
            continue;
        }
        appendFieldLine(out.Head, f.Name, f.Value);
    }
    for (const auto& f : forwarding) {
        appendFieldLine(out.Head, f.Name, f.Value);
    }
    // At most one framing line is written, and chunked wins over a length. A length of 0 is still
    // written, since the test is whether one is present; with neither set the head announces no
    // body.
    if (framing.chunked) {
        out.Head += "Transfer-Encoding: chunked\r\n";
    } else if (framing.contentLength) {
        appendFieldLine(out.Head, "Content-Length", std::to_string(*framing.contentLength));
    }
    out.Head += "\r\n";
    return out;
}

}  // namespace pellix
