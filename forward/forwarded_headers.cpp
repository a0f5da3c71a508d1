#include "forward/forwarded_headers.hpp"

#include "common/host_port.hpp"

namespace pellix {

std::string_view forwardedFor(std::string_view remoteAddr) {
    if (auto split = splitHostPort(remoteAddr)) {
        return split->Host;
    }
    return remoteAddr;
}

void setForwardedHeaders(headerFields& fields, const incomingRequest& request) {
    fields.set("X-Forwarded-Host", request.Host);
    fields.set("X-Forwarded-Proto", "https");
    fields.set("X-Forwarded-For", forwardedFor(request.RemoteAddr));
}

void copyHeader(http::fields& dst, const http::fields& src) {
    for (const auto& f : src) {
        dst.insert(canonicalHeaderKey(f.name_string()), f.value());
    }
}

void appendRequestHead(std::string& out, std::string_view method, std::string_view uri, int major, int minor,
                       std::string_view host, const headerFields& fields) {
    out += method;
    out += ' ';
    out += uri;
    out += " HTTP/";
    out += static_cast<char>('0' + major);
    out += '.';
    out += static_cast<char>('0' + minor);
    out += "\r\nHost: ";
    out += host;
    out += "\r\n";
    for (const auto& f : fields) {
        out += f.Name;
        out += ": ";
        out += f.Value;
        out += "\r\n";
    }
}

outboundRequest makeOutboundRequest(const incomingRequest& request, int port, const proxyConfig& config,
                                    const bodyFraming& framing) {
    outboundRequest out{formatHostPort(config.TargetHost, port), {}};
    headerFields fields = request.Header;
    setForwardedHeaders(fields, request);
    // The body's framing is this hop's own: the client's length travels only as
    // the length of the body that is actually sent.
    fields.erase("Content-Length");
    fields.erase("Trailer");
    std::size_t size = 64 + out.Address.size() + request.EscapedPath.size() + request.RawQuery.size();
    for (const auto& f : fields) {
        size += f.Name.size() + f.Value.size() + 4;
    }
    out.Head.reserve(size + 48);
    appendRequestHead(out.Head, request.Method, request.requestURI(), 1, 1, out.Address, fields);
    if (framing.chunked) {
        out.Head += "Transfer-Encoding: chunked\r\n";
    } else if (framing.contentLength) {
        out.Head += "Content-Length: ";
        out.Head += std::to_string(*framing.contentLength);
        out.Head += "\r\n";
    }
    out.Head += "\r\n";
    return out;
}

}  // namespace pellix
