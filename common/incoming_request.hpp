#pragma once
#include <cstring>
#include <string>
#include <string_view>

#include "common/header_fields.hpp"

namespace pellix {

// A request as the HTTP server delivers it to handlers, without its body (the
// server streams that separately). Plain data; no I/O.
struct incomingRequest {
    std::string Method;       // as the client wrote it, case kept
    std::string Path;         // the target's path, percent-decoded
    std::string EscapedPath;  // the target's path as received ("" when it had none)
    std::string RawQuery;     // the query as received, without "?"
    bool HasQuery = false;    // the target had a "?"
    int ProtoMajor = 1;
    int ProtoMinor = 1;
    std::string Host;    // held apart from Header, which has no Host field
    headerFields Header;
    std::string RemoteAddr;  // ip:port of the peer, [v6]:port for IPv6

    // The method is HEAD (methods are case-sensitive): its answer carries no
    // content. Compared as four bytes, with no call.
    bool isHead() const { return Method.size() == 4 && std::memcmp(Method.data(), "HEAD", 4) == 0; }

    // Back to a fresh request; the fields keep the room they have grown to, so a
    // connection's next request stores its fields without allocating.
    void clear() {
        headerFields kept = std::move(Header);
        kept.clear();
        *this = incomingRequest{};
        Header = std::move(kept);
    }

    // The escaped path ("/" when empty), then "?" and the query when the target
    // had one: the target of request lines and the path of log records.
    std::string requestURI() const {
        std::string uri;
        appendRequestURI(uri);
        return uri;
    }
    void appendRequestURI(std::string& out) const {
        out += EscapedPath.empty() ? std::string_view("/") : std::string_view(EscapedPath);
        if (HasQuery) {
            out += '?';
            out += RawQuery;
        }
    }
};

}  // namespace pellix
