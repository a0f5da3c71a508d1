// The head written upstream, for plain forwarding and for the upgrade tunnel: one
// builder, so the two differ only in the version and the body's framing.
#include "forward/request_head.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace pellix {
namespace {

using fieldList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Host is the same in every request and should come back as X-Forwarded-Host, never as the Host
// line, which names the target. The initializer list is only good for the duration of the call, so
// the fields are added to the request before it returns.
incomingRequest makeRequest(std::string_view method, std::string_view escapedPath, fieldList fields,
                            std::string_view remoteAddr = "203.0.113.7:50000", int minor = 1) {
    incomingRequest r;
    r.Method = method;
    r.EscapedPath = escapedPath;
    r.Host = "5173.dev.example";
    r.RemoteAddr = remoteAddr;
    r.ProtoMinor = minor;
    for (auto [name, value] : fields) {
        r.Header.add(name, value);
    }
    return r;
}

TEST(requestHead, writesTheForwardedAndTheTunnelHeadsAlike) {
    struct Case {
        std::string_view name;
        incomingRequest request;
        bodyFraming framing;
        std::string_view want;
    };
    // Names are written in canonical case whatever the client sent: "sec-websocket-key" becomes
    // "Sec-Websocket-Key". An empty path becomes "/", and "[::1]:50000" is forwarded as "::1". The
    // tunnel row keeps Content-Length and Trailer, which the other framings drop or replace, but
    // even there the client's X-Forwarded-Host gives way to the proxy's own value.
    const Case cases[] = {
        {"a plain GET: HTTP/1.1, the target as Host, the forwarding fields last",
         makeRequest("GET", "/app", {{"accept", "*/*"}, {"user-agent", "t"}}),
         {},
         "GET /app HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nAccept: */*\r\nUser-Agent: t\r\n"
         "X-Forwarded-Host: 5173.dev.example\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"},
        {"incoming forwarding fields are replaced, whatever their spelling",
         makeRequest("GET", "", {{"x-forwarded-for", "10.0.0.1"}, {"X-FORWARDED-PROTO", "http"}, {"accept", "a"}},
                     "[::1]:50000"),
         {},
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nAccept: a\r\n"
         "X-Forwarded-Host: 5173.dev.example\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: ::1\r\n\r\n"},
        {"a body with a length: the client's Content-Length gives way to this hop's, placed last",
         makeRequest("POST", "/form", {{"content-length", "5"}, {"content-type", "text/plain"}}),
         {.contentLength = 5},
         "POST /form HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nContent-Type: text/plain\r\n"
         "X-Forwarded-Host: 5173.dev.example\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.7\r\n"
         "Content-Length: 5\r\n\r\n"},
        {"a chunked body: chunked on this hop, the client's Trailer left out",
         makeRequest("PUT", "/up", {{"trailer", "x-checksum"}, {"accept", "a"}}),
         {.chunked = true},
         "PUT /up HTTP/1.1\r\nHost: 127.0.0.1:5173\r\nAccept: a\r\n"
         "X-Forwarded-Host: 5173.dev.example\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.7\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"a tunnel: the client's version, every field as received (Content-Length and Trailer too)",
         makeRequest("GET", "/ws",
                     {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-key", "k"},
                      {"content-length", "0"}, {"trailer", "t"}, {"x-forwarded-host", "spoofed"}},
                     "203.0.113.7:50000", 0),
         {.asReceived = true},
         "GET /ws HTTP/1.0\r\nHost: 127.0.0.1:5173\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-Websocket-Key: k\r\nContent-Length: 0\r\nTrailer: t\r\n"
         "X-Forwarded-Host: 5173.dev.example\r\nX-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.7\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole head is compared byte for byte, so field order, spelling and the closing blank
        // line are all part of what is checked.
        EXPECT_EQ(requestHead(c.request, "127.0.0.1:5173", c.framing), c.want);
    }
}

// Path and query must reach the upstream unchanged: "%7C" is not decoded, "|" is not encoded, "+"
// stays a plus and the malformed "%zz" is passed on without an error.
TEST(requestHead, keepsTheQueryAsReceived) {
    auto r = makeRequest("GET", "/a%7Cb", {});
    // Whether there is a query is held apart from its text, and makeRequest sets neither.
    r.HasQuery = true;
    r.RawQuery = "family=Roboto|Open+Sans&q=%zz";
    auto head = requestHead(r, "127.0.0.1:3000", {});
    // Only the start line and Host are compared; the table above covers the fields after them.
    EXPECT_TRUE(head.starts_with("GET /a%7Cb?family=Roboto|Open+Sans&q=%zz HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n"))
        << head;
}

// The port is cut off and IPv6 brackets are removed, so the colons inside an address are not
// mistaken for the one before the port. Text without a port comes back whole.
TEST(forwardedFor, takesTheHostPartOfThePeerAddress) {
    EXPECT_EQ(forwardedFor("203.0.113.7:50000"), "203.0.113.7");
    EXPECT_EQ(forwardedFor("[2001:db8::1]:443"), "2001:db8::1");
    EXPECT_EQ(forwardedFor("no-port"), "no-port");
}

}  // namespace
}  // namespace pellix
