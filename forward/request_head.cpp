/*
 * Writes the request head sent upstream, both for plain forwarding and for a tunnel, with
 * framing.asReceived choosing between them. writeRequestHead does the work in a string the caller
 * can reuse, and requestHead wraps it with a fresh one. In both modes the client's own forwarding
 * fields give way to those made here.
 */
#include "forward/request_head.hpp"

#include <algorithm>

#include "common/host_port.hpp"
#include "common/text.hpp"

namespace pellix {

std::string_view forwardedFor(std::string_view remoteAddr) {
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

std::string requestHead(const incomingRequest& request, std::string_view address, const bodyFraming& framing) {
    std::string head;
    writeRequestHead(head, request, address, framing);
    return head;
}

void writeRequestHead(std::string& head, const incomingRequest& request, std::string_view address,
                      const bodyFraming& framing) {
    auto forwarding = forwardingFields(request);
    std::size_t size = 96 + address.size() + request.EscapedPath.size() + request.RawQuery.size() +
                       request.Header.linesSize();
    for (const auto& f : forwarding) {
        size += f.Name.size() + f.Value.size() + 4;
    }
    // From here the old contents are gone, so neither `address` nor the request may view into
    // `head`.
    head.clear();
    head.reserve(size);

    // An HTTP/1.0 client's tunnel request stays 1.0, while its plain request goes out as 1.1.
    int major = framing.asReceived ? request.ProtoMajor : 1;
    int minor = framing.asReceived ? request.ProtoMinor : 1;
    head += request.Method;
    head += ' ';
    request.appendRequestURI(head);
    head += " HTTP/";
    head += static_cast<char>('0' + major);
    head += '.';
    head += static_cast<char>('0' + minor);
    head += "\r\n";
    appendFieldLine(head, "Host", address);

    // The forwarding fields replace incoming ones and come last. The body's
    // framing is this hop's own, added after them.
    // The names are canonical, so a plain comparison finds them.
    request.Header.appendLines(head, [&](const headerFieldView& f) {
        bool replaced = std::any_of(forwarding.begin(), forwarding.end(),
                                    [&](const headerFieldView& r) { return f.Name == r.Name; });
        // True leaves the field out. A tunnel keeps Content-Length and Trailer, because the bytes
        // behind the head pass unchanged.
        return replaced || (!framing.asReceived && (f.Name == "Content-Length" || f.Name == "Trailer"));
    });
    for (const auto& f : forwarding) {
        appendFieldLine(head, f.Name, f.Value);
    }
    // Not tied to asReceived: a tunnel gets no framing line because its caller leaves both members
    // unset.
    if (framing.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (framing.contentLength) {
        appendFieldLine(head, "Content-Length", std::to_string(*framing.contentLength));
    }
    head += "\r\n";
}

}  // namespace pellix
