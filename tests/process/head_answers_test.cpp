// Answers to HEAD through the real binary: whatever answers (the health path, the
// demo page, a refusal, an upstream that cannot be reached or fails), the answer
// ends at its empty line, with the head the same request as a GET gets, and the
// next request on the connection is answered right after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/port_hosts.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {
namespace {

TEST(headAnswers, endAtTheHeadWithTheFieldsOfTheGetAndTheConnectionGoesOn) {
    auto dead = freeLoopbackPort();
    ASSERT_TRUE(dead);
    // Takes each request and closes without answering.
    testUpstream silent(serveRaw([](tcpSocket&, const httpRequest&) -> task<bool> { co_return false; }));
    auto options = optionsFor({dead.value(), silent.port()});
    proxyProcess proxy(options);
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string deadHost = portHost(dead.value());
    const std::string upgrade = "Upgrade: websocket\r\nConnection: upgrade\r\n";
    struct Case {
        std::string name;
        std::string rest;  // the request after its method, up to the empty line
        unsigned status = 0;
    };
    const Case cases[] = {
        {"health", std::string(healthPath) + " HTTP/1.1\r\nHost: any.example\r\n", 200},
        {"demo page", "/ HTTP/1.1\r\nHost: test.localhost\r\n", 200},
        {"demo page, upgrade asked", "/ HTTP/1.1\r\nHost: test.localhost\r\n" + upgrade, 200},
        {"host outside the suffix", "/ HTTP/1.1\r\nHost: other.example\r\n", 400},
        {"port not allowed", "/ HTTP/1.1\r\nHost: 9.localhost\r\n", 400},
        {"not a port", "/ HTTP/1.1\r\nHost: x9.localhost\r\n", 400},
        {"nothing listens", "/ HTTP/1.1\r\nHost: " + deadHost + "\r\n", 502},
        {"upstream closes unanswered", "/ HTTP/1.1\r\nHost: " + portHost(silent.port()) + "\r\n", 502},
        {"upgrade, port not allowed", "/ HTTP/1.1\r\nHost: 9.localhost\r\n" + upgrade, 400},
        {"upgrade, nothing listens", "/ HTTP/1.1\r\nHost: " + deadHost + "\r\n" + upgrade, 502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httpConnection conn;
        ASSERT_FALSE(conn.connect(proxy.host(), proxy.port()));
        // GET, then HEAD and a health request pipelined behind it.
        ASSERT_FALSE(conn.sendRaw("GET " + c.rest + "\r\n"));
        auto get = conn.readResponse();
        ASSERT_TRUE(get) << get.error().text;
        ASSERT_EQ(get.value().result_int(), c.status);
        ASSERT_FALSE(conn.sendRaw("HEAD " + c.rest + "\r\nGET " + std::string(healthPath) +
                                  " HTTP/1.1\r\nHost: any.example\r\n\r\n"));
        auto head = conn.readResponse(true);
        ASSERT_TRUE(head) << head.error().text;
        EXPECT_EQ(head.value().result_int(), c.status);
        EXPECT_EQ(head.value()[http::field::content_type], get.value()[http::field::content_type]);
        EXPECT_EQ(head.value()[http::field::content_length], std::to_string(get.value().body().size()));
        auto next = conn.readResponse();
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next.value().result_int(), 200u);
        EXPECT_TRUE(next.value().body().starts_with(R"({"allowedPorts":)")) << next.value().body();
    }
}

// A request refused before any handler (a malformed head) is answered and the
// connection closed; for HEAD the answer ends at its empty line too.
TEST(headAnswers, aRefusedHeadGetsTheHeadAlone) {
    proxyProcess proxy(optionsFor({3000}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto got = rawExchange(proxy.host(), proxy.port(), "HEAD / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n");
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(got.value().Closed);
    EXPECT_TRUE(got.value().Bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.value().Bytes;
    EXPECT_TRUE(got.value().Bytes.ends_with("\r\n\r\n")) << got.value().Bytes;
}

}  // namespace
}  // namespace pellix
