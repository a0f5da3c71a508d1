// Client connections to a running proxy: keep-alive, pipelining, malformed
// requests, an exception that escapes a connection's task, and a listener on the
// IPv6 loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

// Checks a health answer; `toHead` when it answers a HEAD request.
void expectHealthAnswer(const Result<httpResponse>& got, bool toHead = false) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got.value().result_int(), 200u);
    auto length = got.value()[http::field::content_length];
    ASSERT_FALSE(length.empty());
    if (toHead) {
        EXPECT_EQ(got.value().body(), "");
    } else {
        EXPECT_EQ(std::to_string(got.value().body().size()), length);
        EXPECT_TRUE(got.value().body().starts_with(R"({"allowedPorts":)")) << got.value().body();
    }
}

TEST(clientConnection, servesSeveralRequestsOnOneKeptAliveConnection) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    for (http::verb method : {http::verb::get, http::verb::head, http::verb::get, http::verb::get}) {
        SCOPED_TRACE(http::to_string(method));
        ASSERT_FALSE(c.send(makeRequest(method, healthPath, "127.0.0.1")));
        auto got = c.readResponse(method == http::verb::head);
        expectHealthAnswer(got, method == http::verb::head);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got.value().keep_alive());
    }
}

TEST(clientConnection, answersPipelinedRequestsInOrder) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    // The HEAD answer in the middle has a Content-Length but no body, so answers
    // out of order would not parse as read here.
    std::string three;
    for (std::string_view method : {"GET", "HEAD", "GET"}) {
        three += std::string(method) + " " + std::string(healthPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    ASSERT_FALSE(c.sendRaw(three));
    expectHealthAnswer(c.readResponse(false));
    expectHealthAnswer(c.readResponse(true), true);
    expectHealthAnswer(c.readResponse(false));
    // The connection stays open for a fourth.
    ASSERT_FALSE(c.send(makeRequest(http::verb::get, healthPath, "127.0.0.1")));
    expectHealthAnswer(c.readResponse(false));
}

TEST(clientConnection, malformedRequestGets400AndCloseWhileTheProxyServesOn) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string_view cases[] = {
        "GET /__pellix/health HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColonHere\r\n\r\n",
        "GET /__pellix/health HTTP/9.Z\r\nHost: 127.0.0.1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: 3000\r\nContent-Length: abc\r\n\r\n",
        "GET /__pellix/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    };
    for (std::string_view bytes : cases) {
        SCOPED_TRACE(bytes);
        auto reply = rawExchange(proxy.host(), proxy.port(), bytes);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_TRUE(reply.value().Bytes.starts_with("HTTP/1.1 400 ")) << reply.value().Bytes;
        EXPECT_TRUE(reply.value().Closed);
        EXPECT_FALSE(reply.value().TimedOut);
        EXPECT_TRUE(proxy.running());
        expectHealthAnswer(httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, healthPath, "x")));
    }
}

#ifdef PELLIX_TEST_SEAMS
// The proxy's test-only path, in builds with PELLIX_TEST_SEAMS: its request makes
// the connection's task throw.
constexpr std::string_view testOnlyThrowPath = "/__pellix/test-only/throw";
#endif

// An exception that escapes a connection's task is one error line on stderr, in
// the log's schema; the connection closes, answers already written stay written,
// and the process serves on.
TEST(clientConnection, aTaskEndedByAnExceptionIsReportedOnStderrAndTheProxyServesOn) {
#ifndef PELLIX_TEST_SEAMS
    GTEST_SKIP() << "built without PELLIX_TEST_SEAMS";
#else
    if (proxyBinaryChosen()) {
        GTEST_SKIP() << "PELLIX_PROXY_BINARY chose the binary, which may lack the test-only path";
    }
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string health = "GET " + std::string(healthPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string throwing = "GET " + std::string(testOnlyThrowPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string_view name = {};
        std::string bytes = {};
        std::size_t answers = {};  // health answers before the close
    };
    const Case cases[] = {
        {.name = "first request", .bytes = throwing},
        {.name = "after an answered one, pipelined", .bytes = health + throwing, .answers = 1},
    };
    std::size_t reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = rawExchange(proxy.host(), proxy.port(), c.bytes);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_TRUE(reply.value().Closed);
        EXPECT_FALSE(reply.value().TimedOut);
        std::string_view bytes = reply.value().Bytes;
        std::size_t answers = 0;
        for (auto at = bytes.find("HTTP/1.1 "); at != std::string_view::npos; at = bytes.find("HTTP/1.1 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, c.answers) << bytes;
        EXPECT_TRUE(c.answers == 0 || bytes.starts_with("HTTP/1.1 200 ")) << bytes;

        ++reported;
        auto lines = proxy.stderrLines(reported);
        ASSERT_EQ(lines.size(), reported) << proxy.stderrText();
        auto line = parseJSONObject(lines.back());
        ASSERT_TRUE(line) << line.error().text << ": " << lines.back();
        const auto& o = line.value();
        EXPECT_EQ(logKeyOrderError(o), std::nullopt) << lines.back();
        EXPECT_EQ(objectKeys(o), (std::vector<std::string>{"schema", "ts", "level", "event", "message", "error"}));
        EXPECT_EQ(stringAt(o, "schema"), "pellix-proxy-log/v1");
        EXPECT_EQ(stringAt(o, "level"), "error");
        EXPECT_EQ(stringAt(o, "event"), "proxy_error");
        EXPECT_EQ(stringAt(o, "message"), "thrown on purpose for " + std::string(testOnlyThrowPath));
        EXPECT_EQ(stringAt(o, "error"), "connection: exception escaped its task");

        EXPECT_TRUE(proxy.running());
        expectHealthAnswer(httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, healthPath, "x")));
    }
    // One line for each, and nothing more.
    EXPECT_EQ(proxy.stderrLines(0).size(), reported) << proxy.stderrText();
#endif
}

// A kept-alive connection that stays quiet gives its exchange state back, and
// one beyond those that may wait holding theirs never takes one while quiet:
// both read the next request from a fresh start, many at once.
TEST(clientConnection, servesRequestsAfterLongQuietAndOnMoreConnectionsThanWaitHoldingState) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    constexpr int count = 150;
    std::vector<std::unique_ptr<httpConnection>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<httpConnection>());
        ASSERT_FALSE(clients.back()->connect(proxy.host(), proxy.port()));
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (auto& c : clients) {
            ASSERT_FALSE(c->send(makeRequest(http::verb::get, healthPath, "127.0.0.1")));
        }
        for (auto& c : clients) {
            expectHealthAnswer(c->readResponse(false));
        }
        // Past the delay after which a quiet connection gives its state back.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // A request that arrives in pieces after the quiet, on a connection that
    // waited without its state.
    ASSERT_FALSE(clients[0]->sendRaw("GET " + std::string(healthPath) + " HTTP/1.1\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(clients[0]->sendRaw("Host: 127.0.0.1\r\n\r\n"));
    expectHealthAnswer(clients[0]->readResponse(false));
}

// A kept-alive client that ends its sending is answered and then closed, also
// when its close comes with its last request: reads that take all there is stop
// the reactor's trying until epoll reports more, and the peer's close reported
// with the request must not be lost that way.
TEST(clientConnection, closesOnAClientThatEndedItsSending) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    enum class when { withTheRequest, afterTheAnswer, afterAQuiet };
    for (when w : {when::withTheRequest, when::afterTheAnswer, when::afterAQuiet}) {
        SCOPED_TRACE(static_cast<int>(w));
        httpConnection c;
        ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
        for (int i = 0; i < 3; ++i) {  // past the first request, which a new connection reads apart
            ASSERT_FALSE(c.send(makeRequest(http::verb::get, healthPath, "127.0.0.1")));
            expectHealthAnswer(c.readResponse(false));
        }
        if (w == when::afterAQuiet) {
            // Past the delay after which a quiet connection gives its state back.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        } else {
            std::string last = "GET " + std::string(healthPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ASSERT_FALSE(w == when::withTheRequest ? c.sendRawThenEnd(last) : c.sendRaw(last));
            expectHealthAnswer(c.readResponse(false));
        }
        c.shutdownSend();
        // At once: not only when the sweep that takes a quiet connection's state
        // back (half a second on) makes the connection wait anew.
        auto rest = c.readRaw(0, std::chrono::milliseconds(450));
        EXPECT_EQ(rest.Bytes, "");
        EXPECT_TRUE(rest.Closed);
        EXPECT_FALSE(rest.TimedOut);
    }
}

TEST(listener, servesOnTheIPv6Loopback) {
    if (!freeLoopbackPort("::1")) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    proxyProcess proxy({.Args = {"-allow-any-host"}, .Host = "::1"});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto announced = parseJSONObject(proxy.listeningLine());
    ASSERT_TRUE(announced) << announced.error().text;
    EXPECT_EQ(stringAt(announced.value(), "message"), "listening on http://[::1]:" + std::to_string(proxy.port()));
    EXPECT_EQ(stringAt(announced.value(), "listenHost"), "::1");

    auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, healthPath, "[::1]"));
    expectHealthAnswer(got);
    ASSERT_TRUE(got);
    EXPECT_NE(got.value().body().find(R"("proxy":{"host":"::1","port":)" + std::to_string(proxy.port()) + "}"),
              std::string::npos)
        << got.value().body();
}

}  // namespace
}  // namespace pellix
