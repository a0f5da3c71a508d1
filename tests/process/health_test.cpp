// The health endpoint of a running proxy: its exact answer, that it writes no
// log line, and what is not a health request.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

// The answer for -allow-any-host and every other setting at its default, with
// the listen port the proxy was given in place of 18787.
std::string defaultHealthBody(int port) {
    std::string body =
        R"({"allowedPorts":[3000,5173,8000,8080],"domainSuffix":"","ok":true,)"
        R"("proxy":{"host":"127.0.0.1","port":18787},"target":{"host":"127.0.0.1"}})";
    EXPECT_EQ(body.size(), 138u);
    body.replace(body.find("18787"), 5, std::to_string(port));
    return body;
}

TEST(healthEndpoint, answersGetAndHeadOnAnyHostWithoutALogLine) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string body = defaultHealthBody(proxy.port());

    struct Case {
        http::verb method = http::verb::get;
        std::string target = std::string(healthPath);
        std::string host = "127.0.0.1";
    };
    const Case cases[] = {
        {},
        {.method = http::verb::head},
        {.target = std::string(healthPath) + "?x=1"},
        {.host = "test"},                          // the demo host
        {.host = "not-a-port.example"},            // a Host routing rejects
        {.method = http::verb::head, .host = ""},  // no Host at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " Host " + c.host);
        auto request = makeRequest(c.method, c.target, c.host);
        if (c.host.empty()) {
            request.erase(http::field::host);
        }
        auto got = httpCall(proxy.host(), proxy.port(), request);
        ASSERT_TRUE(got) << got.error().text;
        const auto& response = got.value();
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response[http::field::content_type], healthContentType);
        EXPECT_EQ(response[http::field::content_length], std::to_string(body.size()));
        EXPECT_EQ(response.body(), c.method == http::verb::head ? "" : body);
    }

    // Health requests leave no line: the next line belongs to the next logged request.
    auto marker = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/marker", "not-a-port"));
    ASSERT_TRUE(marker) << marker.error().text;
    EXPECT_EQ(stringAt(nextRecord(proxy), "path"), "/marker");
}

TEST(healthEndpoint, leavesOtherRequestsToDispatch) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    // None of these is the health request, so each one is logged with its path.
    struct Case {
        std::string_view method = "GET";
        std::string_view target = {};
    };
    const Case cases[] = {
        {.target = "/__pellix/health/"},
        {.target = "/__PELLIX/HEALTH"},
        {.method = "get", .target = "/__pellix/health"},
        {.method = "POST", .target = "/__pellix/health"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        std::string bytes = std::string(c.method) + " " + std::string(c.target) +
                            " HTTP/1.1\r\nHost: not-a-port\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        auto reply = rawExchange(proxy.host(), proxy.port(), bytes);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply.value().Bytes.find(healthContentType), std::string::npos) << reply.value().Bytes;
        EXPECT_EQ(stringAt(nextRecord(proxy), "path"), c.target);
    }
}

// An origin-form target is a path even when it begins with two slashes: it names
// no authority, so the Host field stays the request's Host.
TEST(healthEndpoint, doubledLeadingSlashIsAPathOfItsOwn) {
    proxyProcess proxy({.Args = {"-allow-any-host"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto reply = rawExchange(proxy.host(), proxy.port(),
                             "GET //__pellix/health HTTP/1.1\r\nHost: not-a-port\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply.value().Bytes.find(healthContentType), std::string::npos) << reply.value().Bytes;
    auto record = takeRecord(proxy);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(stringAt(record.value(), "path"), "//__pellix/health");
    EXPECT_EQ(stringAt(record.value(), "host"), "not-a-port");
}

TEST(healthEndpoint, answersManyConcurrentConnections) {
    // Two event-loop threads, so that the connections are served on both at
    // once (the ThreadSanitizer run of scripts/test.sh relies on it).
    proxyProcess proxy({.Args = {"-allow-any-host"}, .Env = {{"DEV_PROXY_WORKERS", "2"}}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string body = defaultHealthBody(proxy.port());

    std::vector<httpRequest> requests(200, makeRequest(http::verb::get, healthPath, "127.0.0.1"));
    auto results = concurrentCalls(proxy.host(), proxy.port(), requests, 10s);
    std::size_t answered = 0;
    std::string firstFailure;
    for (const auto& r : results) {
        if (r && r.value().result_int() == 200 && r.value().body() == body) {
            ++answered;
        } else if (firstFailure.empty()) {
            firstFailure = r ? r.value().body() : r.error().text;
        }
    }
    EXPECT_EQ(answered, requests.size()) << "first failure: " << firstFailure;
    EXPECT_TRUE(proxy.running());
}

}  // namespace
}  // namespace pellix
