// The helpers that other tests stand on: the upstream and the clients, checked
// against each other over loopback.
#include <gtest/gtest.h>

#include <map>

#include "tests/support/child_process.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/sanitizer_reports.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {
namespace {

// Sends a POST and then a HEAD over one connection, and checks both what the client reads and what
// the upstream recorded.
TEST(testUpstream, recordsRequestsInOrderOverOneKeptAliveConnection) {
    testUpstream upstream(answerWith("hello\n"));
    httpConnection c;
    ASSERT_FALSE(c.connect(upstream.host(), upstream.port()));

    auto post = makeRequest(http::verb::post, "/a?x=1", "up.example", "body!");
    // The two names differ in case and are not in alphabetical order, so the comparison below
    // fails if the upstream sorts fields or changes their spelling.
    post.insert("X-Second", "2");
    post.insert("x-first", "1");
    ASSERT_FALSE(c.send(post));
    auto first = c.readResponse();
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first.value().body(), "hello\n");

    ASSERT_FALSE(c.send(makeRequest(http::verb::head, "/b", "up.example")));
    auto second = c.readResponse(true);
    ASSERT_TRUE(second) << second.error().text;
    // For HEAD, answerWith announces the 6 bytes of "hello\n" without sending them.
    EXPECT_EQ(second.value()[http::field::content_length], "6");
    EXPECT_TRUE(second.value().body().empty());

    // Both counters are raised before the answer they belong to is written, so they are settled
    // once the second answer has been read and need no wait.
    EXPECT_EQ(upstream.connectionsAccepted(), 1u);
    EXPECT_EQ(upstream.requestsServed(), 2u);
    auto got = upstream.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Method, "POST");
    EXPECT_EQ(got[0].Target, "/a?x=1");
    EXPECT_EQ(got[0].Version, 11u);
    EXPECT_EQ(got[0].Body, "body!");
    using field = std::pair<std::string, std::string>;
    // Compared as an ordered list of pairs, so order, spelling and duplicates all count.
    // Content-Length is 5 for "body!".
    std::vector<field> fields{{"Host", "up.example"}, {"Content-Length", "5"}, {"X-Second", "2"}, {"x-first", "1"}};
    EXPECT_EQ(got[0].Fields, fields);
    EXPECT_EQ(got[1].Method, "HEAD");
}

// A raw upstream that answers half a body and hangs up.
task<void> closeMidBody(tcpSocket socket) {
    // A single read of at most 4096 bytes is enough, since the content is never looked at.
    std::array<char, 4096> buf;
    // Whatever the request, the answer is the same.
    [[maybe_unused]] auto [readErr, n] = co_await socket.async_read_some(net::buffer(buf));
    // Announces 10 body bytes but sends the 4 of "half", so a client that trusts Content-Length is
    // still waiting for 6 when the connection closes.
    std::string_view partial = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf";
    [[maybe_unused]] auto [writeErr, written] = co_await net::async_write(socket, net::buffer(partial));
    errorCode ignored;
    socket.close(ignored);
}

// Checks the same broken answer through two clients: the raw exchange returns the bytes as they
// came and reports the close, while the parsing call has to fail.
TEST(testUpstream, runsRawHandlersThatMisbehave) {
    testUpstream upstream{rawUpstreamHandler(closeMidBody)};
    auto reply = rawExchange(upstream.host(), upstream.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_TRUE(reply.value().Closed);
    EXPECT_FALSE(reply.value().TimedOut);
    EXPECT_EQ(reply.value().Bytes, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");

    auto call = httpCall(upstream.host(), upstream.port(), makeRequest(http::verb::get, "/", "x"));
    EXPECT_FALSE(call);  // the body ends early
    // The raw exchange and the HTTP call each open a connection of their own, which makes two.
    EXPECT_TRUE(upstream.waitForConnections(2));
}

// The upstream serves all connections as coroutines on one thread, so this also checks that
// accepting goes on while others are being served.
TEST(concurrentCalls, answersEveryRequestOnItsOwnConnection) {
    testUpstream upstream(answerWith("ok"));
    std::vector<httpRequest> requests(20, makeRequest(http::verb::get, "/", "x"));
    auto results = concurrentCalls(upstream.host(), upstream.port(), requests);
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r.value().body(), "ok");
    }
    // With 20 requests, a count below 20 would mean that some calls shared a connection.
    EXPECT_EQ(upstream.connectionsAccepted(), 20u);
}

// The request does not ask for the connection to be closed, so HTTP/1.1 keep-alive leaves it open
// after the answer. The raw read can then end only at its 200ms deadline, and it must still hand
// over the bytes that arrived.
TEST(httpConnection, readRawStopsAtItsDeadlineWithWhatArrived) {
    testUpstream upstream(answerWith("ok"));  // keeps the connection open after answering
    auto reply = rawExchange(upstream.host(), upstream.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 200ms);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_TRUE(reply.value().TimedOut);
    EXPECT_FALSE(reply.value().Closed);
    EXPECT_TRUE(reply.value().Bytes.starts_with("HTTP/1.1 200 OK\r\n"));
}

// Covers a variable with a value, one set to an empty string, and two that are unset. A shell then
// plays the sanitized child by writing a report file.
TEST(sanitizerReports, handsOnTheOptionsThatAreSetAndCollectsWhatTheChildWrote) {
    const std::map<std::string, std::string> given{{"ASAN_OPTIONS", "detect_leaks=1"}, {"UBSAN_OPTIONS", ""}};
    sanitizerReports reports([&](const std::string& name) -> std::optional<std::string> {
        auto it = given.find(name);
        // nullopt stands for unset, which the constructor treats differently from the empty
        // UBSAN_OPTIONS.
        return it == given.end() ? std::nullopt : std::optional(it->second);
    });
    const auto& env = reports.environment();
    // Only the two variables that are set come back, in the order the constructor asks for them:
    // ASAN_OPTIONS before UBSAN_OPTIONS.
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0].first, "ASAN_OPTIONS");
    EXPECT_EQ(env[1].first, "UBSAN_OPTIONS");
    ASSERT_TRUE(env[0].second.starts_with("detect_leaks=1:log_path=")) << env[0].second;
    // 9 is the length of "log_path=", so prefix is the path alone.
    std::string prefix = env[0].second.substr(env[0].second.find("log_path=") + 9);
    // An empty value must not gain a leading colon, and both variables must point to the same
    // path.
    EXPECT_EQ(env[1].second, "log_path=" + prefix);
    EXPECT_EQ(reports.collect(), "");

    // Writes where the runtime would: <log_path>.<pid>.
    childProcess child("/bin/sh", {"-c", "echo 'ERROR: AddressSanitizer: heap-use-after-free' > \"$0.$$\"", prefix}, {});
    // With -c, sh takes the argument after the script as $0, so the file is named prefix, a dot
    // and the shell's own pid from $$.
    ASSERT_EQ(child.startError(), std::nullopt);
    // Waiting for the exit first ensures that the report is fully written before collect reads it.
    EXPECT_EQ(child.waitExit(5s), 0);
    std::string collected = reports.collect();
    EXPECT_NE(collected.find("==> " + prefix + "." + std::to_string(child.pid()) + " <==\n"), std::string::npos)
        << collected;
    EXPECT_NE(collected.find("ERROR: AddressSanitizer: heap-use-after-free\n"), std::string::npos) << collected;
}

// The lookup finds nothing for any name, so the constructor returns before it makes a directory,
// and collect has nothing to list.
TEST(sanitizerReports, addsNothingWhenNoOptionsAreSet) {
    sanitizerReports reports([](const std::string&) { return std::nullopt; });
    EXPECT_TRUE(reports.environment().empty());
    EXPECT_EQ(reports.collect(), "");
}

}  // namespace
}  // namespace pellix
