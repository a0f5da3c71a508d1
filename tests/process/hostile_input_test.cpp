// Hostile and unusual bytes through the real binary, to upstreams that keep every
// byte they receive: the proxy and the upstream must never disagree on where a
// request or a response ends, nothing may pass from one exchange into another,
// and the request targets that clients really send must pass.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/port_hosts.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/recording_upstream.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {
namespace {

// The responses in `bytes`, each as "<status> <body>" with one final line feed of
// the body dropped; parsing stops at the first bytes that are not a response.
std::vector<std::string> responsesIn(std::string_view bytes) {
    std::vector<std::string> out;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        errorCode ec;
        auto used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
        if (!ec && !parser.is_done()) {
            used += parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
        }
        if (ec || !parser.is_done()) {
            out.push_back("<unparsed: " + std::string(bytes.substr(0, 60)) + ">");
            break;
        }
        std::string body = parser.get().body();
        if (body.ends_with('\n')) {
            body.pop_back();
        }
        out.push_back(std::to_string(parser.get().result_int()) + " " + body);
        bytes.remove_prefix(used);
    }
    return out;
}

TEST(hostileRequest, neverLeavesTheProxyAndTheUpstreamDisagreeingOnWhereARequestEnds) {
    recordingUpstream upstream;
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string host = "Host: " + portHost(upstream.port()) + "\r\n";
    const std::string post = "POST / HTTP/1.1\r\n" + host;
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
    // Sent after every case: a well-formed request that ends the connection. Its
    // answer shows that nothing was answered between the case and the probe.
    const std::string probe = "GET /probe HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    const std::string probed = "200 GET /probe 0";
    const std::string refused = "400 400 Bad Request";
    const std::string notImplemented = "501 501 Not Implemented";

    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> responses = {};  // what the client gets, in order
        std::vector<std::string> upstream = {};   // what the upstream parsed, in order
    };
    auto chunkSize = [](std::size_t n) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%zx", n);
        return std::string(hex);
    };
    const std::string chunked = chunkSize(smuggled.size()) + "\r\n" + smuggled + "\r\n0\r\n\r\n";
    const std::string bodySize = std::to_string(smuggled.size());
    const Case cases[] = {
        // Codings that do not end in chunked leave the end of the body unknown.
        {"an unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, {refused}},
        {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, {refused}},
        {"chunked then identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked, {refused}},
        {"chunked, then identity on a line of its own",
         post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" + chunked, {refused}},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked, {refused}},
        {"an empty coding list", post + "Transfer-Encoding: \r\n\r\n" + smuggled, {refused}},
        // A coding under chunked that the proxy would silently drop.
        {"gzip under chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, {notImplemented}},
        {"gzip and chunked on two lines", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         {notImplemented}},
        // An upgrade head written upstream has no framing for a chunked body.
        {"an upgrade with a chunked body",
         "GET /ws HTTP/1.1\r\n" + host + "Connection: Upgrade\r\nUpgrade: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         {"400 upgrade request with a chunked body"}},
        // Shapes refused before this proxy read any coding.
        {"Content-Length with Transfer-Encoding",
         post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, {refused}},
        {"Transfer-Encoding with Content-Length",
         post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n" + chunked, {refused}},
        {"two different Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", {refused}},
        {"a signed Content-Length", post + "Content-Length: +5\r\n\r\nhello", {refused}},
        {"bare line feeds", "POST / HTTP/1.1\n" + host + "Content-Length: 5\n\nhello", {refused}},
        {"a control byte in a name", "GET / HTTP/1.1\r\n" + host + "X-B\x01d: v\r\n\r\n", {refused}},
        {"a control byte in a value", "GET / HTTP/1.1\r\n" + host + "X-Bad: a\x01z\r\n\r\n", {refused}},
        {"a head over the limit", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1100000, 'a') + "\r\n\r\n",
         {"431 431 Request Header Fields Too Large"}},
        // Well framed bodies that hold a request are a body, whole.
        {"a chunked body holding a request", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked + probe,
         {"200 POST / " + bodySize, probed}, {"POST / " + bodySize, "GET /probe 0"}},
        {"chunked in other letter case", post + "Transfer-Encoding: Chunked\r\n\r\n" + chunked + probe,
         {"200 POST / " + bodySize, probed}, {"POST / " + bodySize, "GET /probe 0"}},
        {"a Content-Length body holding a request", post + "Content-Length: " + bodySize + "\r\n\r\n" + smuggled + probe,
         {"200 POST / " + bodySize, probed}, {"POST / " + bodySize, "GET /probe 0"}},
        // HTTP/1.0 has no codings: a peer that reads it so takes the chunks for a request.
        {"a chunked HTTP/1.0 request", "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + chunked + probe,
         {refused}},
        {"an absolute-form target, whose host wins over Host",
         "GET http://" + portHost(upstream.port()) + "/abs?x=1 HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n" + probe,
         {"200 GET /abs?x=1 0", probed}, {"GET /abs?x=1 0", "GET /probe 0"}},
        {"a folded field line", "GET /folded HTTP/1.1\r\n" + host + "X-Folded: a\r\n b\r\n\r\n" + probe,
         {"200 GET /folded 0", probed}, {"GET /folded 0", "GET /probe 0"}},
    };
    auto bytesReceived = [&] {
        std::size_t n = 0;
        for (const auto& bytes : upstream.received()) {
            n += bytes.size();
        }
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t before = upstream.requests().size();
        std::size_t bytesBefore = bytesReceived();
        auto got = rawExchange(proxy.host(), proxy.port(), c.bytes + probe);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_TRUE(got.value().Closed) << "the connection stayed open";
        EXPECT_EQ(responsesIn(got.value().Bytes), c.responses);
        ASSERT_TRUE(upstream.waitForRequests(before + c.upstream.size()));
        auto parsed = upstream.requests();
        EXPECT_EQ(std::vector<std::string>(parsed.begin() + static_cast<std::ptrdiff_t>(before), parsed.end()),
                  c.upstream);
        if (c.upstream.empty()) {
            EXPECT_EQ(bytesReceived(), bytesBefore) << "a refused request reached the upstream";
        }
    }
}

// The same in the absolute form ("GET http://<host>/a|b"): the host part must
// parse as it is, the path and query get the same leniency, and the request
// reaches the upstream and the log exactly as its origin form does.
TEST(hostileRequest, passesTheTargetsClientsSendWithThePathEscapedAndTheQueryAsReceived) {
    recordingUpstream upstream;
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    struct Case { std::string target; std::string sent = {}; };  // sent: "" when refused
    const Case cases[] = {
        {"/?family=Roboto|Open+Sans", "/?family=Roboto|Open+Sans"},
        {"/api?where={\"a\":1}", "/api?where={\"a\":1}"},
        {"/search?q=<b>", "/search?q=<b>"},
        {"/?q=100%", "/?q=100%"},
        {"/p?q=%zz", "/p?q=%zz"},
        {"/a|b", "/a%7Cb"},
        {"/^", "/%5E"},
        {"/a\\b", "/a%5Cb"},
        {"/\xe6\x97\xa5\xe6\x9c\xac", "/%E6%97%A5%E6%9C%AC"},
        {"/a%2Fb|c?x=|", "/a%2Fb%7Cc?x=|"},  // escapes as received stay
        {"/a{b}", "/a%7Bb%7D"},
        {"/[x]", "/%5Bx%5D"},
        {"/\"q\"", "/%22q%22"},
        {"/<a>", "/%3Ca%3E"},
        {"/`", "/%60"},
        {"/100%"},
        {"/%zz"},
    };
    const auto host = portHost(upstream.port());
    for (const Case& c : cases) {
        for (const std::string& target : {c.target, "http://" + host + c.target}) {
            SCOPED_TRACE(target);
            httpConnection conn;
            ASSERT_FALSE(conn.connect(proxy.host(), proxy.port()));
            ASSERT_FALSE(conn.sendRaw("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
            auto got = conn.readResponse();
            ASSERT_TRUE(got) << got.error().text;
            if (c.sent.empty()) {
                EXPECT_EQ(got.value().result_int(), 400u);
                continue;
            }
            EXPECT_EQ(got.value().result_int(), 200u);
            EXPECT_EQ(got.value().body(), "GET " + c.sent + " 0");
            auto record = takeRecord(proxy);
            ASSERT_TRUE(record) << record.error().text;
            EXPECT_EQ(record.value().at("event").as_string(), "request");
            EXPECT_EQ(record.value().at("host").as_string(), host);
            EXPECT_EQ(record.value().at("path").as_string(), c.sent);
        }
    }
}

TEST(hostileUpstream, aPooledConnectionThatSentBytesWhileIdleIsNeverReused) {
    std::atomic<bool> strayWritten{false};
    // HEAD is answered with a length and no body, and 50 ms later by a whole
    // second response nobody asked for; every other request gets "fresh".
    testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest& request) -> task<bool> {
        if (request.method() != http::verb::head) {
            co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
        }
        if (!co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")) {
            co_return false;
        }
        co_await pause(50ms);
        bool ok = co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
        strayWritten = true;
        co_return ok;
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // One client connection, so both requests are served by the same worker and
    // its pool.
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(c.send(makeRequest(http::verb::head, "/", portHost(upstream.port()))));
    auto head = c.readResponse(true);
    ASSERT_TRUE(head) << head.error().text;
    ASSERT_TRUE(waitUntil([&] { return strayWritten.load(); }));
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(c.send(makeRequest(http::verb::get, "/", portHost(upstream.port()))));
        auto got = c.readResponse();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().body(), "fresh");
    }
    EXPECT_EQ(upstream.connectionsAccepted(), 2u);
}

TEST(hostileUpstream, fieldsReachTheClientExactlyWhenTheHeadComesInPiecesOrFolded) {
    // The head arrives in three writes, split inside a field line and after a
    // whole one, with two folded values.
    testUpstream upstream(serveRaw([](tcpSocket& s, const httpRequest&) -> task<bool> {
        const std::string pieces[] = {
            "HTTP/1.1 200 OK\r\nX-First: one\r\nX-Sp",
            "lit: two-parts\r\n",
            "X-Fold-One: aaaaaaaa\r\n continued-one\r\nX-Fold-Two: bb\r\n continued-two\r\nX-Last: last\r\n"
            "Content-Length: 4\r\n\r\nbody",
        };
        for (const auto& piece : pieces) {
            if (!co_await writeRaw(s, piece)) {
                co_return false;
            }
            co_await pause(20ms);  // so the proxy reads each piece on its own
        }
        co_return true;
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    for (int i = 0; i < 3; ++i) {
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", portHost(upstream.port())));
        ASSERT_TRUE(got) << got.error().text;
        const auto& r = got.value();
        EXPECT_EQ(r["X-First"], "one");
        EXPECT_EQ(r["X-Split"], "two-parts");
        EXPECT_EQ(r["X-Fold-One"], "aaaaaaaa continued-one");
        EXPECT_EQ(r["X-Fold-Two"], "bb continued-two");
        EXPECT_EQ(r["X-Last"], "last");
        EXPECT_EQ(r.body(), "body");
    }
}

TEST(hostileUpstream, aBodyFramedByAnythingButChunkedAloneIsRefused) {
    const std::string bodies[] = {
        "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhelloGARBAGE",
        "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "Transfer-Encoding: chunked, identity\r\n\r\nhello",
    };
    for (const auto& rest : bodies) {
        SCOPED_TRACE(rest);
        testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest&) -> task<bool> {
            co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\n" + rest);
        }));
        proxyProcess proxy(optionsFor({upstream.port()}));
        ASSERT_TRUE(proxy.ready()) << proxy.failure();
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", portHost(upstream.port())));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), 502u);
        EXPECT_TRUE(got.value().body().starts_with("upstream error: ")) << got.value().body();
    }
}

// A chunked body's trailer fields go no further, either way: the body is framed
// anew on the next hop and ends with a last chunk of its own, and a trailer
// (a Host among its fields) changes neither the message nor the next one on the
// connection.
TEST(hostileRequest, trailerFieldsOfAChunkedBodyAreDroppedOnBothHops) {
    recordingUpstream upstream;
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const auto host = portHost(upstream.port());
    httpConnection conn;
    ASSERT_FALSE(conn.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(conn.sendRaw("POST /t HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n0\r\nX-Check: 1\r\nHost: other.example\r\n\r\n"
                              "GET /next HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    for (std::string_view want : {"POST /t 5", "GET /next 0"}) {
        auto got = conn.readResponse();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().body(), want);
    }
    auto received = upstream.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("\r\n\r\n5\r\nhello\r\n0\r\n\r\nGET /next "), std::string::npos) << received[0];
    EXPECT_EQ(received[0].find("X-Check"), std::string::npos) << received[0];

    testUpstream trailing(serveRaw([](tcpSocket& s, const httpRequest&) -> task<bool> {
        co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "4\r\nbody\r\n0\r\nX-Check: 1\r\n\r\n");
    }));
    proxyProcess second(optionsFor({trailing.port()}));
    ASSERT_TRUE(second.ready()) << second.failure();
    auto answer = rawExchange(second.host(), second.port(),
                              "GET / HTTP/1.1\r\nHost: " + portHost(trailing.port()) + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer.value().Bytes.ends_with("\r\n\r\n4\r\nbody\r\n0\r\n\r\n")) << answer.value().Bytes;
    EXPECT_EQ(answer.value().Bytes.find("X-Check"), std::string::npos) << answer.value().Bytes;
}

}  // namespace
}  // namespace pellix
