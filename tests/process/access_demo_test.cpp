// The demo host of a running proxy: the page on GET and HEAD with its exact head,
// 405 for every other method, the record each request leaves, and how the demo
// host meets the upgrade and health branches of dispatch.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

constexpr std::string_view pageContentType = "text/html; charset=utf-8";
constexpr std::string_view textContentType = "text/plain; charset=utf-8";

proxyOptions demoOptions() { return {.Args = {"-domain-suffix", "dev.example"}}; }

// A response read to the end of a connection the proxy closed: its status line,
// its header fields in order, and every byte after the head.
struct rawResponse {
    std::string StatusLine;
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Rest;

    // Names compare without regard to case, and the first of several equal names wins. The text
    // for a missing field keeps it apart from a field that is present but empty.
    std::string field(std::string_view name) const {
        for (const auto& [n, v] : Fields) {
            if (beast::iequals(n, name)) {
                return v;
            }
        }
        return "<absent>";
    }
};

// Splits at the first blank line, so a later one inside the body stays in Rest. The head view
// leaves out the final CRLF pair, which is why its last field line has no line end of its own.
Result<rawResponse> splitResponse(const std::string& bytes) {
    auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return Error{"no complete head in: " + bytes};
    }
    rawResponse out;
    // Skips the four bytes of the blank line; with nothing after them Rest is empty, as a HEAD
    // answer needs.
    out.Rest = bytes.substr(headEnd + 4);
    std::string_view head(bytes.data(), headEnd);
    auto lineEnd = head.find("\r\n");
    out.StatusLine = std::string(head.substr(0, lineEnd));
    // lineEnd is the end of the line just taken, and npos means that was the last one. For
    // "HTTP/1.1 200 OK\r\nA: 1" it starts at 15, so 17 characters go and "A: 1" remains; the next
    // find gives npos, substr takes the whole rest, and the loop ends after that field. A head
    // with a status line alone skips the loop and has no fields.
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return Error{"malformed field line: " + std::string(line)};
        }
        std::string_view value = line.substr(colon + 1);
        // Only leading spaces go; trailing ones stay part of the value and would show in a
        // comparison.
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        out.Fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return out;
}

// Sends one request that asks the proxy to close afterwards, and reads until it does.
Result<rawResponse> exchangeToClose(const proxyProcess& proxy, std::string_view method, std::string_view target,
                                    std::string_view host) {
    // The target and host go out exactly as given, without a normal form, so the tests control the
    // bytes the proxy reads.
    std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                        "\r\nConnection: close\r\n\r\n";
    auto reply = rawExchange(proxy.host(), proxy.port(), bytes);
    if (!reply) {
        return reply.error();
    }
    // Without the close, Rest could be cut short or still growing, and comparing its size with
    // Content-Length would prove nothing.
    if (!reply.value().Closed) {
        return Error{"the proxy did not close the connection: " + reply.value().Bytes};
    }
    return splitResponse(reply.value().Bytes);
}

// nextRecord, which also fails the test when the record's keys are not in the
// log's order.
boost::json::object nextOrderedRecord(proxyProcess& proxy) {
    auto record = nextRecord(proxy);
    // A wrong order is reported with ADD_FAILURE because the ASSERT macros return without a value
    // and cannot be used in a function that returns one. The record is still handed back, so the
    // caller's own checks run too.
    if (auto err = logKeyOrderError(record)) {
        ADD_FAILURE() << *err << " in " << boost::json::serialize(record);
    }
    return record;
}

// The record fields a demo request decides; durationMs and ts vary.
struct recordFields {
    // The empty defaults let a test name just the fields it expects; one left out, such as Error
    // for a rendered page, is then required to be empty.
    std::string Event = {};
    std::string Level = {};
    std::string Message = {};
    std::string Host = {};
    std::string Method = {};
    std::string Path = {};
    std::string Error = {};
    int Status = 0;
    bool operator==(const recordFields&) const = default;
};

// GoogleTest prints both sides of a failed EXPECT_EQ with this operator; without it they would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& os, const recordFields& r) {
    return os << "{" << r.Event << ", " << r.Level << ", " << r.Message << ", host " << r.Host << ", " << r.Method
              << " " << r.Path << ", " << r.Status << ", error " << r.Error << "}";
}

recordFields fieldsOf(const boost::json::object& o) {
    // The error key may be absent, and then Error stays "", equal to the default in an expected
    // record.
    recordFields r{.Event = stringAt(o, "event"),
                   .Level = stringAt(o, "level"),
                   .Message = stringAt(o, "message"),
                   .Host = stringAt(o, "host"),
                   .Method = stringAt(o, "method"),
                   .Path = stringAt(o, "path"),
                   .Error = o.contains("error") ? stringAt(o, "error") : ""};
    // A status that is missing or not a signed integer leaves 0, which matches neither the 200 nor
    // the 405 the tests want.
    if (auto* status = o.if_contains("status"); status && status->is_int64()) {
        r.Status = static_cast<int>(status->as_int64());
    }
    return r;
}

// One proxy serves all the cases, and its records are read in the order of the requests. A missing
// or extra record would therefore shift the ones read after it and fail a comparison.
TEST(demoHost, answersGetAndHeadWithThePageAndOneRecordEach) {
    proxyProcess proxy(demoOptions());
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    struct Case {
        std::string host = {};
        std::string target = "/";
    };
    const Case cases[] = {
        {.host = "test.dev.example"},
        {.host = "TEST.Dev.Example:8443", .target = "/any/path?x=1&y=%22"},  // any path; the record keeps the Host
        {.host = "test.dev.example.", .target = "/__pellix/health/"},         // only the exact health path is not ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.target);
        auto get = exchangeToClose(proxy, "GET", c.target, c.host);
        ASSERT_TRUE(get) << get.error().text;
        const rawResponse& page = get.value();
        EXPECT_EQ(page.StatusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(page.field("Cache-Control"), "no-store");
        EXPECT_EQ(page.field("Content-Type"), pageContentType);
        // Exactly the announced bytes come before the close.
        EXPECT_EQ(page.field("Content-Length"), std::to_string(page.Rest.size()));
        EXPECT_TRUE(page.Rest.starts_with("<!doctype html>")) << page.Rest.substr(0, 80);
        EXPECT_NE(page.Rest.find("<title>Cloudflare Access demo</title>"), std::string::npos);
        // All three hosts must show as this one name: the second loses its capitals and ":8443",
        // the third its final dot.
        EXPECT_NE(page.Rest.find("<strong>test.dev.example</strong>"), std::string::npos);  // the normal form

        auto head = exchangeToClose(proxy, "HEAD", c.target, c.host);
        ASSERT_TRUE(head) << head.error().text;
        EXPECT_EQ(head.value().StatusLine, page.StatusLine);
        // The vectors compare names, values and order, so the HEAD answer must announce the page's
        // length although no body follows.
        EXPECT_EQ(head.value().Fields, page.Fields);  // Content-Length of the page included
        EXPECT_EQ(head.value().Rest, "");

        // Both requests are finished by now, so their two records are read back in sending order.
        // Host and Path are expected as sent: the second case keeps "TEST.Dev.Example:8443" and
        // the query with "%22" undecoded.
        for (std::string_view method : {"GET", "HEAD"}) {
            recordFields want{.Event = "access_demo",
                              .Level = "info",
                              .Message = "access demo rendered",
                              .Host = c.host,
                              .Method = std::string(method),
                              .Path = c.target,
                              .Status = 200};
            EXPECT_EQ(fieldsOf(nextOrderedRecord(proxy)), want);
        }
    }
}

TEST(demoHost, rejectsEveryOtherMethodWith405) {
    proxyProcess proxy(demoOptions());
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    struct Case {
        std::string method = {};
        std::string host = "test.dev.example";
        std::string target = "/";
        std::string body = {};
    };
    // The cases cover known methods with and without a body, and two that differ from GET and HEAD
    // only in their letters. The PUT case also has a host in another form and a query, to show how
    // a rejection logs them.
    const Case cases[] = {
        {.method = "POST", .body = "a=1"},
        {.method = "PUT", .host = "TEST.Dev.Example:8443", .target = "/x?y=1", .body = "{}"},
        {.method = "OPTIONS"},
        {.method = "DELETE"},
        {.method = "get"},  // methods are case-sensitive
        {.method = "Head"},
        {.method = "POST", .target = "/__pellix/health"},  // the health path answers GET and HEAD only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.host + " " + c.target);
        httpRequest request = makeRequest(http::verb::get, c.target, c.host, c.body);
        // The verb given to makeRequest is a placeholder. Setting the text replaces it and also
        // allows "get" and "Head", which Beast has no verb for and sends as written.
        request.method_string(c.method);
        auto got = httpCall(proxy.host(), proxy.port(), request);
        ASSERT_TRUE(got) << got.error().text;
        const httpResponse& response = got.value();
        EXPECT_EQ(response.result_int(), 405u);
        EXPECT_EQ(response[http::field::allow], "GET, HEAD");
        EXPECT_EQ(response[http::field::content_type], textContentType);
        // The page carries Cache-Control but a rejection must not.
        EXPECT_EQ(response.count(http::field::cache_control), 0u);
        EXPECT_EQ(response.body(), "method not allowed\n");

        // Unlike the host, the path is logged as sent: the PUT case expects "/x?y=1" with its
        // query, next to a host without capitals or port.
        recordFields want{.Event = "request_rejected",
                          .Level = "warning",
                          .Message = "access demo method rejected",
                          .Host = "test.dev.example",  // rejections log the normal form
                          .Method = c.method,
                          .Path = c.target,
                          .Error = "method not allowed",
                          .Status = 405};
        EXPECT_EQ(fieldsOf(nextOrderedRecord(proxy)), want);
    }
}

// The upgrade case must get the ordinary page with 200 instead of a switch of protocols, while the
// exact health path must get the health answer on the same host.
TEST(demoHost, winsOverAnUpgradeButNotOverTheHealthPath) {
    proxyProcess proxy(demoOptions());
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    struct Case {
        std::string name = {};
        http::verb method = http::verb::get;
        std::string target = "/";
        bool upgrade = false;
        std::string contentType = {};
        std::string bodyStart = {};  // of a GET's body
        std::string event = {};      // empty: no record
    };
    const Case cases[] = {
        {.name = "websocket upgrade",
         .target = "/socket",
         .upgrade = true,
         .contentType = std::string(pageContentType),
         .bodyStart = "<!doctype html>",
         .event = "access_demo"},
        {.name = "health GET",
         .target = "/__pellix/health",
         .contentType = std::string(healthContentType),
         .bodyStart = R"({"allowedPorts":)"},
        {.name = "health HEAD",
         .method = http::verb::head,
         .target = "/__pellix/health",
         .contentType = std::string(healthContentType)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httpRequest request = makeRequest(c.method, c.target, "test.dev.example");
        // Together these fields make a complete WebSocket handshake, version 13 being the one RFC
        // 6455 defines. The demo host thus has to win over a real upgrade, not over a request that
        // would fail as one anyway.
        if (c.upgrade) {
            request.set(http::field::connection, "Upgrade");
            request.set(http::field::upgrade, "websocket");
            request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
            request.set(http::field::sec_websocket_version, "13");
        }
        httpConnection connection;
        // Connect and send give back something that tests true on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(connection.connect(proxy.host(), proxy.port()));
        ASSERT_FALSE(connection.send(request));
        // The reader must be told that this answers a HEAD request: its Content-Length announces a
        // body that does not come, and the parser would otherwise wait for it.
        auto got = connection.readResponse(c.method == http::verb::head);
        ASSERT_TRUE(got) << got.error().text;
        const httpResponse& response = got.value();
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response[http::field::content_type], c.contentType);
        // An empty bodyStart matches whatever the body is, so the HEAD case relies on the check
        // that follows.
        EXPECT_TRUE(response.body().starts_with(c.bodyStart)) << response.body().substr(0, 80);
        if (c.method == http::verb::head) {
            EXPECT_EQ(response.body(), "");
        }
        // The record is taken inside the loop so that it cannot be mistaken for the marker's after
        // the last case.
        if (!c.event.empty()) {
            auto record = nextOrderedRecord(proxy);
            EXPECT_EQ(stringAt(record, "event"), c.event);
            EXPECT_EQ(stringAt(record, "path"), c.target);
        }
    }

    // Health answers leave no line, so the next line is the marker's.
    auto marker = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/marker", "test.dev.example"));
    ASSERT_TRUE(marker) << marker.error().text;
    // A record from either health case would be read here first and show "/__pellix/health". The
    // marker thus proves that none was written, without waiting for a timeout.
    EXPECT_EQ(stringAt(nextOrderedRecord(proxy), "path"), "/marker");
}

}  // namespace
}  // namespace pellix
