// Plain forwarding through the real binary to small real upstreams on loopback:
// what reaches the upstream, what reaches the client, framing on each hop, the
// connection pool, streaming, and clients that leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "tests/support/byte_pattern.hpp"
#include "tests/support/fail_on_exception.hpp"
#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/port_hosts.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_upstream.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {
namespace {

// A member of a log record as text: strings as they are, integers in decimal.
std::string field(const boost::json::object& record, std::string_view key) {
    // Boost.JSON stores a parsed whole number that fits as int64, so statuses and ports take this
    // branch and can be compared with text such as "200". Everything else goes to stringAt,
    // including an absent key, for which the rejection test expects "<absent>".
    if (const auto* value = record.if_contains(key); value != nullptr && value->is_int64()) {
        return std::to_string(value->as_int64());
    }
    return stringAt(record, key);
}

// Returns one entry per occurrence, in the order received. An absent field gives an empty vector,
// while a field present with an empty value gives one empty string, so comparing the whole vector
// also catches a field that was doubled or dropped.
std::vector<std::string> fieldValues(const receivedRequest& r, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.Fields) {
        if (n == name) {
            out.push_back(v);
        }
    }
    return out;
}

// Sends eight requests one after another on a single client connection. The upstream's i-th
// recorded request therefore belongs to cases[i], and a request whose framing went wrong would
// also spoil the ones behind it. Fields are checked as the upstream received them, then the log
// record for the same request.
TEST(forwarding, carriesEveryMethodWithBodyPathAndFieldsToTheUpstream) {
    testUpstream upstream(answerWith("ok"));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    struct Case { std::string_view method = {}; std::string_view body = {}; };
    // Method names are case-sensitive in HTTP, so the lower-case "get" has to arrive as it is and
    // must not be turned into GET. PROPFIND with a body covers a method beyond the common ones,
    // and DELETE and OPTIONS go without a body.
    const Case cases[] = {
        {.method = "GET"}, {.method = "POST", .body = "a=1&b=2"}, {.method = "PUT", .body = "{\"x\":1}"},
        {.method = "DELETE"}, {.method = "PATCH", .body = "p"}, {.method = "OPTIONS"},
        {.method = "PROPFIND", .body = "<x/>"}, {.method = "get"},
    };
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    const std::string publicHost = std::to_string(upstream.port()) + ".LocalHost:443";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.method);
        std::string raw = std::string(k.method) + " /a/b%20c?x=1&y=%2F&z HTTP/1.1\r\nHost: " + publicHost +
                          "\r\nX-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: http\r\n"
                          "x-custom: one\r\nX-CUSTOM: two\r\nuser-agent: t\r\n";
        // A request without a body goes out with no Content-Length at all, so the bodiless cases
        // also show that the proxy can tell where such a request ends.
        if (!k.body.empty()) {
            raw += "Content-Length: " + std::to_string(k.body.size()) + "\r\n";
        }
        raw += "\r\n" + std::string(k.body);
        ASSERT_FALSE(c.sendRaw(raw));
        auto got = c.readResponse();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), 200u);
        EXPECT_EQ(got.value().body(), "ok");

        // The count is i + 1 because the recorded requests pile up over the loop. Waiting for it
        // before indexing keeps at(i) from running ahead of the upstream's own bookkeeping.
        ASSERT_TRUE(upstream.waitForRequests(i + 1));
        auto seen = upstream.requests().at(i);
        EXPECT_EQ(seen.Method, k.method);
        EXPECT_EQ(seen.Target, "/a/b%20c?x=1&y=%2F&z");
        EXPECT_EQ(seen.Version, 11u);
        EXPECT_EQ(seen.Body, k.body);
        EXPECT_EQ(fieldValues(seen, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(upstream.port())});
        EXPECT_EQ(fieldValues(seen, "X-Forwarded-Host"), std::vector<std::string>{publicHost});
        EXPECT_EQ(fieldValues(seen, "X-Forwarded-Proto"), std::vector<std::string>{"https"});
        EXPECT_EQ(fieldValues(seen, "X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(fieldValues(seen, "X-Custom"), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(fieldValues(seen, "User-Agent"), std::vector<std::string>{"t"});
        // The client sent no Accept-Encoding, so the upstream must see none. One added by the
        // proxy could bring back a compressed body that this client never asked for.
        EXPECT_TRUE(fieldValues(seen, "Accept-Encoding").empty());

        // Taking one record per round keeps the log in step with the loop. A record left unread
        // would be compared with the next case.
        auto record = nextRecord(proxy);
        EXPECT_EQ(field(record, "event"), "request");
        EXPECT_EQ(field(record, "message"), "request proxied");
        EXPECT_EQ(field(record, "host"), publicHost);
        EXPECT_EQ(field(record, "method"), k.method);
        EXPECT_EQ(field(record, "path"), "/a/b%20c?x=1&y=%2F&z");
        EXPECT_EQ(field(record, "status"), "200");
        EXPECT_EQ(field(record, "targetHost"), "127.0.0.1");
        EXPECT_EQ(field(record, "targetPort"), std::to_string(upstream.port()));
        // GoogleTest evaluates the streamed part when the expectation fails, which is just when
        // the result holds an error to dereference.
        EXPECT_FALSE(logKeyOrderError(record)) << *logKeyOrderError(record);
    }
    // An absolute-form target is forwarded by its path.
    ASSERT_FALSE(c.sendRaw("GET http://" + publicHost + "/abs?q=1 HTTP/1.1\r\nHost: ignored.example\r\n\r\n"));
    // Host says ignored.example, which names no port. That the request gets through shows that the
    // authority in the target chose the upstream.
    ASSERT_TRUE(c.readResponse());
    ASSERT_TRUE(upstream.waitForRequests(std::size(cases) + 1));
    EXPECT_EQ(upstream.requests().back().Target, "/abs?q=1");
}

// Each call asks for a path that makes the upstream answer in one particular way, and the client
// side checks that the proxy neither merged, decoded, replaced nor followed anything.
TEST(forwarding, relaysStatusFieldsAndBodyAsTheUpstreamSentThem) {
    // The explicit length is needed because the data contains zero bytes. Built from the pointer
    // alone, the string would end before the first of them, after three bytes instead of 25.
    const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00", 25);
    testUpstream upstream([&](const httpRequest& req) {
        httpResponse res{http::status::ok, 11};
        if (req.target() == "/cookies") {
            res.insert(http::field::set_cookie, "a=1; Path=/");
            res.insert(http::field::set_cookie, "b=2; HttpOnly");
            res.body() = "two cookies";
        } else if (req.target() == "/gzip") {
            res.set(http::field::content_encoding, "gzip");
            res.set(http::field::content_type, "text/plain");
            res.body() = gzipped;
        } else if (req.target() == "/missing") {
            res.result(http::status::not_found);
            res.body() = "no such page";
        } else if (req.target() == "/moved") {
            res.result(http::status::found);
            res.set(http::field::location, "/elsewhere");
        }
        return res;
    });
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // GoogleTest's ASSERT macros return without a value, so they cannot be used in a lambda that
    // returns a response. A failed call is therefore recorded with EXPECT and gives back an empty
    // response, which the checks after it can still read without touching a missing value.
    auto call = [&](std::string_view target, std::string_view acceptEncoding = {}) {
        auto req = makeRequest(http::verb::get, target, portHost(upstream.port()));
        if (!acceptEncoding.empty()) {
            req.set(http::field::accept_encoding, acceptEncoding);
        }
        auto got = httpCall(proxy.host(), proxy.port(), req);
        EXPECT_TRUE(got) << got.error().text;
        return got ? got.value() : httpResponse{};
    };

    auto cookies = call("/cookies");
    std::vector<std::string> setCookies;
    // Beast keeps fields of the same name next to each other, so the walk starts at the first
    // Set-Cookie and stops at the first other name. Indexing by name would show the first cookie
    // alone and miss a lost or merged second one.
    for (auto it = cookies.find(http::field::set_cookie); it != cookies.end() && it->name() == http::field::set_cookie; ++it) {
        setCookies.emplace_back(it->value());
    }
    EXPECT_EQ(setCookies, (std::vector<std::string>{"a=1; Path=/", "b=2; HttpOnly"}));
    EXPECT_EQ(cookies.body(), "two cookies");

    auto gzip = call("/gzip", "gzip, br");
    EXPECT_EQ(gzip[http::field::content_encoding], "gzip");
    // The length must be that of the compressed bytes, 25. Had the proxy decoded the body on its
    // way, both this value and the body comparison below would differ.
    EXPECT_EQ(gzip[http::field::content_length], std::to_string(gzipped.size()));
    EXPECT_EQ(gzip.body(), gzipped);

    auto missing = call("/missing");
    EXPECT_EQ(missing.result_int(), 404u);
    EXPECT_EQ(missing.body(), "no such page");

    // Counting from here makes the check independent of the calls made earlier. Following the
    // redirect would send a second request, for /elsewhere, and raise the count by two.
    std::size_t before = upstream.requestsServed();
    auto moved = call("/moved");
    EXPECT_EQ(moved.result_int(), 302u);
    EXPECT_EQ(moved[http::field::location], "/elsewhere");
    EXPECT_EQ(upstream.requestsServed(), before + 1);  // relayed, not followed

    // A record is written once its response is out, and each call has a connection
    // of its own, perhaps on another thread: the lines need not come in call order.
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        auto record = takeRecord(proxy);
        ASSERT_TRUE(record) << record.error().text;
        statuses.push_back(static_cast<int>(record.value().at("status").as_int64()));
    }
    // Sorting removes the arrival order from the comparison: the two 200s are /cookies and /gzip,
    // 302 is /moved and 404 is /missing.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 302, 404}));
}

// Compares raw bytes because a parsed response would hide what matters here, the reason phrase and
// the spelling of names. "200 Fine Thanks" has to come out as "200 OK" and "201 Made It" as "201
// Created", while the fields keep the upstream's order.
TEST(forwarding, relaysTheCodeWithItsStandardReasonCanonicalNamesAndSkipsInterimAnswers) {
    // The handler's result decides about the connection: true keeps it for another request, false
    // closes it. Returning the result of writeRaw thus keeps the connection as long as the write
    // succeeded.
    testUpstream upstream(serveRaw([](tcpSocket& s, const httpRequest& req) -> task<bool> {
        if (req.target() == "/fine") {
            // Names Beast knows (in its own spelling or not) and one it does not.
            co_return co_await writeRaw(s, "HTTP/1.1 200 Fine Thanks\r\ncontent-LENGTH: 2\r\netag: \"v1\"\r\n"
                                           "WWW-AUTHENTICATE: Basic\r\ncontent-md5: abc\r\nx-custom-thing: 1\r\n\r\nok");
        }
        // Both interim answers and the final one leave in a single write, so the proxy may find
        // all three in its buffer at once. It has to skip 100 repeatedly, not just once, before it
        // takes 201 as the answer.
        co_return co_await writeRaw(s, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
                                       "HTTP/1.1 201 Made It\r\nContent-Length: 4\r\n\r\nmade");
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto host = portHost(upstream.port());
    auto fine = rawExchange(proxy.host(), proxy.port(), "GET /fine HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(fine);
    // The start and the end are compared separately, which leaves room for fields the proxy itself
    // puts between the upstream's fields and the blank line.
    EXPECT_TRUE(fine.value().Bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nEtag: \"v1\"\r\n"
                                               "Www-Authenticate: Basic\r\nContent-Md5: abc\r\nX-Custom-Thing: 1\r\n"))
        << fine.value().Bytes;
    EXPECT_TRUE(fine.value().Bytes.ends_with("\r\n\r\nok")) << fine.value().Bytes;
    auto made = rawExchange(proxy.host(), proxy.port(), "GET /made HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.value().Bytes.starts_with("HTTP/1.1 201 Created\r\n")) << made.value().Bytes;
    EXPECT_TRUE(made.value().Bytes.ends_with("\r\n\r\nmade")) << made.value().Bytes;
}

// An interim answer other than 100 (103 Early Hints, to let a browser start on
// what the page will need) reaches an HTTP/1.1 client as it came, head only,
// before the final answer; an HTTP/1.0 client, which must never get one, gets the
// final answer alone.
TEST(forwarding, passesEarlyHintsOnToHTTP11ClientsOnly) {
    // Declared before the upstream, and so destroyed after it, because the handler refers to this
    // string. It is also the exact text expected at the client, with the repeated Link field still
    // on two lines.
    const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n"
                              "Link: </app.js>; rel=preload\r\n\r\n";
    testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest&) -> task<bool> {
        if (!co_await writeRaw(s, hints)) {
            co_return false;
        }
        co_await pause(20ms);  // the page is still being made
        // The 100 sent here comes after the 103 and must vanish. The check for HTTP/1.1 wants the
        // 200 to follow the hints directly, so a relayed 100 would break it.
        co_return co_await writeRaw(s, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto host = portHost(upstream.port());
    auto eleven = rawExchange(proxy.host(), proxy.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(eleven) << eleven.error().text;
    EXPECT_TRUE(eleven.value().Bytes.starts_with(hints + "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n")) << eleven.value().Bytes;
    EXPECT_TRUE(eleven.value().Bytes.ends_with("\r\n\r\npage")) << eleven.value().Bytes;
    // No Connection field is needed here, since an HTTP/1.0 connection ends after its answer by
    // default. The status line still says HTTP/1.1, the version of the sender, though the client
    // spoke 1.0.
    auto ten = rawExchange(proxy.host(), proxy.port(), "GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_TRUE(ten.value().Bytes.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n")) << ten.value().Bytes;
    EXPECT_TRUE(ten.value().Bytes.ends_with("\r\n\r\npage")) << ten.value().Bytes;
    // Two requests give two records with the final status. A record written for the interim answer
    // would turn up here as 103.
    for (int i = 0; i < 2; ++i) {
        auto record = nextRecord(proxy);
        EXPECT_EQ(field(record, "event"), "request");
        EXPECT_EQ(field(record, "status"), "200");
    }
}

// No upstream is started: these answers have to come from the proxy itself, before it connects
// anywhere. The cases break the host rules at different points, and the client's text and the
// log's error must name the same reason.
TEST(forwarding, rejectsHostsWithTheirReasonAndLogsTheNormalForm) {
    proxyProcess proxy({.Args = {"-domain-suffix", "dev.example"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    struct Case { std::string_view host = {}; std::string_view normal = {}; std::string_view error = {}; };
    // The first case has a well-formed host and fails because its port is not allowed. The others
    // fail on the suffix, on an extra label, on a prefix that is not a number, and on a number
    // past 65535. Its upper-case letters and :443 also show the normal form: 9999.Dev.Example:443
    // is logged as 9999.dev.example.
    const Case cases[] = {
        {.host = "9999.Dev.Example:443", .normal = "9999.dev.example", .error = "port 9999 is not in DEV_PROXY_ALLOWED_PORTS"},
        {.host = "other.example", .normal = "other.example", .error = "host must end with .dev.example"},
        {.host = "a.3000.dev.example", .normal = "a.3000.dev.example", .error = "host must be exactly <port>.<dev-domain>"},
        {.host = "x3000.dev.example", .normal = "x3000.dev.example", .error = "host prefix must be a port, for example 3000 or p3000"},
        {.host = "70000.dev.example", .normal = "70000.dev.example", .error = "host port prefix must be a TCP port between 1 and 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::post, "/p?q=1", c.host, "body"));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), 400u);
        EXPECT_EQ(got.value()[http::field::content_type], "text/plain; charset=utf-8");
        // The body is the bare reason with a line end, whereas the log record carries the same
        // reason without one.
        EXPECT_EQ(got.value().body(), std::string(c.error) + "\n");
        auto record = nextRecord(proxy);
        EXPECT_EQ(field(record, "event"), "request_rejected");
        EXPECT_EQ(field(record, "message"), "request rejected");
        EXPECT_EQ(field(record, "level"), "warning");
        EXPECT_EQ(field(record, "host"), c.normal);
        EXPECT_EQ(field(record, "method"), "POST");
        EXPECT_EQ(field(record, "path"), "/p?q=1");
        EXPECT_EQ(field(record, "status"), "400");
        EXPECT_EQ(field(record, "error"), c.error);
        // A rejected request never got a target, so the record leaves the member out; it is not
        // written as an empty string.
        EXPECT_EQ(field(record, "targetHost"), "<absent>");
    }
    // Without a Host at all (HTTP/1.0).
    auto bare = rawExchange(proxy.host(), proxy.port(), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(bare);
    // The body ends with the missing-host reason and not with one of the suffix messages, so
    // absence is told apart from a host that is wrong.
    EXPECT_TRUE(bare.value().Bytes.ends_with("\r\n\r\nmissing Host header\n")) << bare.value().Bytes;
}

// A refused connection has to become a 502 with a readable reason, and it must not take the proxy
// down: the health request at the end goes to the same process.
TEST(forwarding, answers502WhenNothingListensAndServesOn) {
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port);
    proxyProcess proxy(optionsFor({port.value()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto host = std::to_string(port.value()) + ".LOCALHOST";
    auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/x", host));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got.value().result_int(), 502u);
    // The text is fixed up to "connect: ". What follows is the system's own wording for the
    // failure, so it is left open.
    const std::string prefix = "upstream error: dial tcp 127.0.0.1:" + std::to_string(port.value()) + ": connect: ";
    EXPECT_TRUE(got.value().body().starts_with(prefix)) << got.value().body();
    EXPECT_TRUE(got.value().body().ends_with("\n"));
    auto record = nextRecord(proxy);
    EXPECT_EQ(field(record, "event"), "upstream_error");
    EXPECT_EQ(field(record, "message"), "upstream request failed");
    EXPECT_EQ(field(record, "level"), "error");
    EXPECT_EQ(field(record, "host"), host);
    EXPECT_EQ(field(record, "status"), "502");
    // The log holds the reason without the client's wrapping. "upstream error: " is 16 characters,
    // and the length drops by 17 for those plus the final newline, which leaves the text from
    // "dial tcp" on.
    EXPECT_EQ(field(record, "error"), got.value().body().substr(16, got.value().body().size() - 17));
    EXPECT_EQ(field(record, "targetPort"), std::to_string(port.value()));
    auto health = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/__pellix/health", host));
    ASSERT_TRUE(health);
    EXPECT_EQ(health.value().result_int(), 200u);
}

// Covers both halves of pooling: a connection that stays open is used again, also across clients,
// and one that the upstream has closed in the meantime does not become an error for the client.
TEST(forwarding, reusesUpstreamConnectionsAndRetriesOneFoundClosed) {
    testUpstream upstream(answerWith("pooled"));
    // Answers one request per connection and then closes without saying so, the
    // way an upstream's idle timeout does.
    testUpstream oneShot(serveRaw([](tcpSocket& s, const httpRequest&) -> task<bool> {
        // The answer has a Content-Length and no Connection: close, so nothing in it tells the
        // proxy that the connection is about to end. The proxy may put it in its pool and learn of
        // the close later.
        co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nshot");
        co_return false;
    }));
    proxyProcess proxy(optionsFor({upstream.port(), oneShot.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    for (int client = 0; client < 3; ++client) {
        httpConnection c;
        ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
        for (int i = 0; i < 10; ++i) {
            ASSERT_FALSE(c.send(makeRequest(http::verb::get, "/r", portHost(upstream.port()))));
            auto got = c.readResponse();
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got.value().body(), "pooled");
        }
    }
    // Three clients with ten requests each give 30. A higher number would mean that some request
    // reached the upstream twice.
    EXPECT_EQ(upstream.requestsServed(), 30u);
    EXPECT_LT(upstream.connectionsAccepted(), 3u + 1);  // one per client connection at most

    // From the second call on, the proxy may pick a pooled connection that is already dead. The
    // client must still get "shot" each time, so such a connection has to be replaced without the
    // client noticing.
    for (int i = 0; i < 3; ++i) {
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/again", portHost(oneShot.port())));
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().body(), "shot");
    }
}

// An upstream that takes a request on a kept-alive connection and closes without
// answering, the way one that restarts (or crashes on it) does: the request goes
// again on a fresh connection only when the upstream may see it twice, that is a
// GET, HEAD, OPTIONS or TRACE without a body, or a request with an
// Idempotency-Key. Anything else may have acted on the upstream already and gets
// 502; a request with a body also because what was taken of it cannot be sent
// again, and never as a second head whose body does not follow.
TEST(forwarding, retriesOnAFreshConnectionOnlyARequestTheUpstreamMaySeeTwice) {
    // Guards both containers below, which the upstream's handler fills while the test has its own
    // thread. They are declared ahead of the upstream because the handler refers to them.
    std::mutex mutex;
    std::vector<std::string> seen;  // method, target and body of each request, as received
    std::set<unsigned short> answered;  // the proxy's ports of connections that had an answer
    testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest& req) -> task<bool> {
        errorCode ec;
        // The peer's port tells the proxy's connections apart: two requests from the same port
        // came over the same connection.
        auto from = s.remote_endpoint(ec).port();
        bool first;
        {
            std::lock_guard lock(mutex);
            seen.push_back(std::string(req.method_string()) + " " + std::string(req.target()) + " " + req.body());
            // insert reports whether the port was new. The first request on a connection gives
            // true and is answered; a second one finds the port already there and is dropped. The
            // lock ends with this block, so it is not held while the coroutine is suspended in the
            // write below.
            first = answered.insert(from).second;
        }
        if (!first) {
            co_return false;  // read whole, then closed unanswered
        }
        co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // One client connection, so one thread of the proxy and its one pool: each
    // request that gets an answer leaves its upstream connection pooled, and the
    // next request meets it after the upstream took one request on it already.
    httpConnection client;
    ASSERT_FALSE(client.connect(proxy.host(), proxy.port()));
    auto host = portHost(upstream.port());
    // The body is empty, but an explicit Content-Length: 0 is sent. Having nothing to resend does
    // not make a POST repeatable, so this one still has to end in 502.
    auto emptyPost = makeRequest(http::verb::post, "/empty", host);
    emptyPost.content_length(0);
    auto keyedPost = makeRequest(http::verb::post, "/keyed", host);
    keyedPost.set("Idempotency-Key", "k1");
    // Traced: /first opens a connection and is answered. /second reuses it, is dropped, and is
    // answered on a fresh one. /third reuses that one, is dropped and gets 502, which leaves no
    // pooled connection. Each /fresh then opens and pools a new one, so that the request behind it
    // meets a used connection again. Changing the order changes which requests are dropped.
    const std::pair<httpRequest, unsigned> exchanges[] = {
        {makeRequest(http::verb::get, "/first", host), 200},
        {makeRequest(http::verb::get, "/second", host), 200},
        {makeRequest(http::verb::post, "/third", host, "payload"), 502},
        {makeRequest(http::verb::get, "/fresh", host), 200},
        {emptyPost, 502},
        {makeRequest(http::verb::get, "/fresh", host), 200},
        {makeRequest(http::verb::delete_, "/gone", host), 502},
        {makeRequest(http::verb::get, "/fresh", host), 200},
        {keyedPost, 200},
    };
    for (const auto& [request, status] : exchanges) {
        SCOPED_TRACE(std::string(request.target()));
        ASSERT_FALSE(client.send(request));
        auto got = client.readResponse();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), status);
    }
    std::lock_guard lock(mutex);
    // Nine exchanges leave eleven entries, because /second and /keyed arrive twice. Entries
    // without a body end in a space, since the empty body is still joined on behind the separator.
    // The payload of /third must be whole and appear once.
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /first ", "GET /second ", "GET /second ", "POST /third payload",
                                              "GET /fresh ", "POST /empty ", "GET /fresh ", "DELETE /gone ",
                                              "GET /fresh ", "POST /keyed ", "POST /keyed "}));
}

// Connections that wait between requests hand their exchange state (read buffer,
// request, response fields) back to their worker, and another connection takes
// it: neither the request fields nor the response fields of one exchange may
// reach the next, on the same connection or another.
// The proxy's sockets connected to `port`: its descriptors that are TCP sockets
// whose peer port is `port`, in any state (CLOSE_WAIT included).
std::size_t socketsTo(pid_t pid, int port) {
    // The kernel's tables list the sockets of the whole network namespace, not of one process. The
    // inode numbers found among the process's descriptors are what ties a table row to it.
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may be closed between listing the directory and reading its link. The error
        // code turns that into a skipped entry where the other overload would throw.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[")) {
            // The link reads like socket:[12345]. Eight characters stand before the number and one
            // after it, so for these 14 characters the length is 14 - 9 = 5.
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    char peerPort[8];
    // The tables write an address as hexadecimal address and port with a colon between them. Port
    // 8080 becomes ":1F90", and the colon in the pattern ties the match to the port part. Colon,
    // four digits and the terminator take six of the eight bytes.
    std::snprintf(peerPort, sizeof peerPort, ":%04X", static_cast<unsigned>(port));
    std::size_t count = 0;
    // Both tables are read because a socket of the IPv6 family can carry an IPv4 connection and is
    // then listed in tcp6.
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in("/proc/" + std::to_string(pid) + table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream columns(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth column by whitespace. The two queue sizes share one column,
            // as do the timer's kind and time, which is why ten names are enough.
            columns >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // Matching the remote port picks the proxy's end of a connection; the upstream's own
            // end has this port as its local one. The state column is read but not tested, so a
            // half-closed socket counts as well.
            if (remote.ends_with(peerPort) && inodes.contains(inode)) {
                ++count;
            }
        }
    }
    return count;
}

// A dev server that closes a kept-alive connection the proxy holds idle (its own
// keep-alive timeout, a restart): the proxy closes its side at once, with no
// further request, and keeps no socket half-closed.
TEST(forwarding, closesAPooledConnectionAsSoonAsTheUpstreamDoes) {
    std::atomic<bool> closed{false};
    testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest&) -> task<bool> {
        co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // The second of quiet gives the test time to receive the answer and count one open socket
        // before the close happens.
        co_await pause(1s);
        errorCode ignored;
        s.close(ignored);
        // Set after close, so that a test thread which sees the flag knows the upstream's side is
        // already gone and starts its one-second limit from there.
        closed = true;
        co_return false;
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", portHost(upstream.port())));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got.value().body(), "ok");
    EXPECT_EQ(socketsTo(proxy.pid(), upstream.port()), 1u) << "the answered connection is pooled";
    ASSERT_TRUE(waitUntil([&] { return closed.load(); }));
    // No request is sent between the close and this check. A proxy that noticed a dead connection
    // only when taking it from the pool would still hold the socket and fail here.
    EXPECT_TRUE(waitUntil([&] { return socketsTo(proxy.pid(), upstream.port()) == 0; }, 1s))
        << socketsTo(proxy.pid(), upstream.port()) << " socket(s) still open towards the upstream";
}

// Marks some exchanges with an extra field in each direction and leaves the others plain. A plain
// exchange that shows a mark has inherited it from state that was reused without being emptied.
TEST(forwarding, keepsNothingOfOneExchangeForTheNext) {
    testUpstream upstream([](const httpRequest& req) {
        httpResponse res{http::status::ok, 11};
        if (req.target() == "/marked") {
            res.set("X-Marked-Answer", "yes");
        }
        res.body() = std::string(req.target());
        return res;
    });
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    httpConnection first;
    httpConnection second;
    ASSERT_FALSE(first.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(second.connect(proxy.host(), proxy.port()));
    // Marked and plain exchanges, alternating between the connections and on each.
    const struct {
        httpConnection* c;
        bool marked;
    } steps[] = {{&first, true}, {&second, false}, {&first, false}, {&second, true}, {&second, false}, {&first, false}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        auto req = makeRequest(http::verb::get, steps[i].marked ? "/marked" : "/plain", portHost(upstream.port()));
        if (steps[i].marked) {
            req.set("X-Marked-Request", std::string(300, 'm'));  // past any small-string room
        }
        ASSERT_FALSE(steps[i].c->send(req));
        auto got = steps[i].c->readResponse();
        ASSERT_TRUE(got) << got.error().text;
        // The upstream echoes the target as the body, so this also catches a request line or body
        // left over from another exchange.
        EXPECT_EQ(got.value().body(), steps[i].marked ? "/marked" : "/plain");
        EXPECT_EQ(got.value().count("X-Marked-Answer"), steps[i].marked ? 1u : 0u);
        ASSERT_TRUE(upstream.waitForRequests(i + 1));
        auto received = upstream.requests().at(i);
        EXPECT_EQ(fieldValues(received, "X-Marked-Request").size(), steps[i].marked ? 1u : 0u);
    }
}

// The upstream ends its bodies in different ways, and the proxy has to choose a framing that fits
// the client's version and method. Framing mistakes often surface in the following answer, so the
// first group sends another request after each one on the same connection.
TEST(forwarding, framesEachBodyRightOnTheClientHop) {
    testUpstream upstream(serveRaw([](tcpSocket& s, const httpRequest& req) -> task<bool> {
        auto t = req.target();
        if (t == "/chunked") {
            co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
        }
        if (t == "/chunked-later") {
            // The head first; the body and its end together a little later.
            co_await writeRaw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            co_await pause(50ms);
            co_return co_await writeRaw(s, "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n");
        }
        if (t == "/until-close") {
            // With neither a length nor chunks, the body lasts until the upstream closes. For an
            // HTTP/1.1 client the proxy is expected to turn this into chunks, which mark the end
            // without giving up the client's connection.
            co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it");
            co_return false;
        }
        if (t == "/head") {
            // The length describes what a GET would have returned, and no body follows. A proxy
            // that waited for five bytes here would hang.
            co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        }
        if (t == "/204") {
            co_return co_await writeRaw(s, "HTTP/1.1 204 No Content\r\n\r\n");
        }
        if (t == "/304") {
            co_return co_await writeRaw(s, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
        }
        if (t == "/close") {
            co_await writeRaw(s, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbye");
            co_return false;
        }
        if (t == "/cut") {
            // The head promises 100 bytes and ten are sent before the close, so the proxy learns
            // of the failure after it can no longer change the status.
            co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
            co_return false;
        }
        co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const auto host = portHost(upstream.port());

    // Keep-alive answers: the next request on the connection must still parse.
    struct Case { std::string_view target = {}; std::string_view method = "GET"; unsigned status = 200;
                  std::string_view body = {}; bool chunked = false; };
    const Case keptAlive[] = {
        {.target = "/chunked", .body = "hello, world", .chunked = true},
        {.target = "/chunked-later", .body = "hello, world", .chunked = true},
        {.target = "/until-close", .body = "all of it", .chunked = true},
        {.target = "/head", .method = "HEAD"},
        {.target = "/204", .status = 204},
        {.target = "/304", .status = 304},
    };
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    for (const Case& k : keptAlive) {
        SCOPED_TRACE(k.target);
        ASSERT_FALSE(c.sendRaw(std::string(k.method) + " " + std::string(k.target) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        // The reader has to be told about HEAD, because nothing in the response itself says that
        // the five announced bytes will not come.
        auto got = c.readResponse(k.method == "HEAD");
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), k.status);
        EXPECT_EQ(got.value().body(), k.body);
        EXPECT_EQ(got.value().chunked(), k.chunked);
        if (k.method == "HEAD") {
            EXPECT_EQ(got.value()[http::field::content_length], "5");
        }
        // This answer parses as "ok" only if the one before it ended exactly where its framing
        // said. Stray bytes after a 204, a 304 or a HEAD answer, or a missing last chunk, would
        // show up here.
        ASSERT_FALSE(c.sendRaw("GET /plain HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        auto next = c.readResponse();
        ASSERT_TRUE(next) << next.error().text;
        EXPECT_EQ(next.value().body(), "ok");
    }

    // Answers after which the client's connection ends.
    struct Closing { std::string_view request = {}; std::string_view head = {}; std::string_view tail = {}; };
    // Each request text is the request line plus optional fields, without the blank line, since
    // the loop adds Host and the end of the head. The tail is searched for anywhere because for
    // /cut it is a field of the head and not the end of the answer.
    const Closing closing[] = {
        // HTTP/1.0 has no chunks: the body ends with the connection.
        {.request = "GET /chunked HTTP/1.0\r\n", .head = "HTTP/1.1 200 OK\r\n", .tail = "\r\n\r\nhello, world"},
        // The upstream's Connection: close is passed on and honoured.
        {.request = "GET /close HTTP/1.1\r\n", .head = "HTTP/1.1 200 OK\r\n", .tail = "\r\n\r\nbye"},
        // A body cut short stays short, and the connection ends so the client sees it.
        {.request = "GET /cut HTTP/1.1\r\n", .head = "HTTP/1.1 200 OK\r\n", .tail = "Content-Length: 100\r\n"},
        // The client's Connection: close is honoured too.
        {.request = "GET /plain HTTP/1.1\r\nConnection: close\r\n", .head = "HTTP/1.1 200 OK\r\n", .tail = "\r\n\r\nok"},
    };
    for (const Closing& k : closing) {
        SCOPED_TRACE(k.request);
        auto got = rawExchange(proxy.host(), proxy.port(), std::string(k.request) + "Host: " + host + "\r\n\r\n");
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_TRUE(got.value().Closed);
        EXPECT_TRUE(got.value().Bytes.starts_with(k.head)) << got.value().Bytes;
        EXPECT_NE(got.value().Bytes.find(k.tail), std::string::npos) << got.value().Bytes;
    }
    // Asks once more for /cut to check the other end of the answer: the ten bytes that did arrive
    // are delivered and nothing is added to fill or close the body.
    auto cut = rawExchange(proxy.host(), proxy.port(), "GET /cut HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut.value().Bytes.ends_with("\r\n\r\nonly ten b")) << cut.value().Bytes;
}

// The client sends its head and then stops, so a proxy that waited for the body before saying
// anything would leave both sides waiting.
TEST(forwarding, sends100ContinueOnceTheBodyIsWanted) {
    testUpstream upstream([](const httpRequest& req) {
        httpResponse res{http::status::ok, 11};
        res.body() = std::to_string(req.body().size());
        return res;
    });
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string body(10'000'000, 'u');
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(c.sendRaw("PUT /upload HTTP/1.1\r\nHost: " + portHost(upstream.port()) +
                           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // Like curl, the client holds its body until told to go on.
    constexpr std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
    // Reads just the 25 bytes of the interim answer, which leaves the final answer to the response
    // reader further down.
    auto interim = c.readRaw(go.size());
    EXPECT_EQ(interim.Bytes, go);
    ASSERT_FALSE(c.sendRaw(body));
    auto got = c.readResponse();
    ASSERT_TRUE(got) << got.error().text;
    // The upstream reports the size it received, so "10000000" means that the body arrived at full
    // length after the pause.
    EXPECT_EQ(got.value().body(), std::to_string(body.size()));
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The line looks like "VmRSS:", blanks, a number and "kB". After the six characters of
            // the label, stol skips the blanks and stops at the unit. If no such line exists the
            // function gives -1.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

constexpr std::uint64_t gibibyte = 1ull << 30;

// Reads a body with Beast piece by piece, checking it against the pattern.
template <bool isRequest>
task<std::pair<std::uint64_t, bool>> readPatternBody(tcpSocket& socket, beast::flat_buffer& buffer,
                                                                http::parser<isRequest, http::buffer_body>& parser) {
    // The piece is reused for the whole body, so the test needs the same small amount of memory
    // however long the body is.
    std::vector<char> piece(256 * 1024);
    buffer.reserve(1 << 20);  // Beast reads at most the buffer's free room
    std::uint64_t total = 0;
    bool intact = true;
    while (!parser.is_done()) {
        // The parser moves data forward and lowers size as it writes into the piece, so both are
        // set again before each read.
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [ec, n] = co_await http::async_read_some(socket, buffer, parser);
        // need_buffer means that the piece is full and more body is waiting, which is the normal
        // course for a long body. Any other error ends the loop with the body unfinished.
        if (ec && ec != http::error::need_buffer) {
            break;
        }
        // The bytes delivered are the piece's size less the room left in it. The count from the
        // read is not used, since it can include framing that is not part of the body.
        std::size_t got = piece.size() - parser.get().body().size;
        // The running total is the offset of this piece within the body, so it must be raised
        // after the check. Once a mismatch is found the flag stays false, while the counting goes
        // on.
        intact = intact && matchesPattern(total, {piece.data(), got});
        total += got;
    }
    // A body that matched as far as it went but broke off is not intact: the parser must also have
    // reached the end.
    co_return std::pair{total, intact && parser.is_done()};
}

task<errorCode> writePatternBody(tcpSocket& socket, std::uint64_t size) {
    std::vector<char> piece(256 * 1024);
    for (std::uint64_t sent = 0; sent < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
        // The pattern depends on the offset in the body and not on the piece, so the reader can
        // check it even though its pieces begin and end elsewhere.
        fillPattern(sent, {piece.data(), n});
        auto [ec, written] = co_await net::async_write(socket, net::buffer(piece.data(), n));
        if (ec) {
            co_return ec;
        }
        sent += n;
    }
    co_return errorCode{};
}

// Sends 1 GiB through the proxy in each direction and compares its resident memory before and
// after. A proxy that gathered bodies, or read faster than the other side took them, would grow by
// far more than the limit.
TEST(forwarding, streamsAGibibyteEachWayInBoundedMemory) {
    // Upload: the upstream checks what it receives and answers with its verdict.
    // Download: it sends the pattern with a Content-Length.
    testUpstream upstream([](tcpSocket socket) -> task<void> {
        beast::flat_buffer buffer;
        http::request_parser<http::buffer_body> parser;
        // Beast limits a request body to 1 MiB unless told otherwise, which would stop the upload
        // early. The client lifts the corresponding limit for its download.
        parser.body_limit(boost::none);
        if (auto [ec, n] = co_await http::async_read_header(socket, buffer, parser); ec) {
            co_return;
        }
        if (parser.get().method() == http::verb::put) {
            auto [total, intact] = co_await readPatternBody(socket, buffer, parser);
            std::string verdict = std::to_string(total) + (intact ? " intact" : " damaged");
            co_await writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(verdict.size()) +
                                          "\r\n\r\n" + verdict);
        } else {
            co_await writeRaw(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gibibyte) + "\r\n\r\n");
            co_await writePatternBody(socket, gibibyte);
        }
        errorCode ignored;
        socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    });
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    long before = residentKiB(proxy.pid());

    net::io_context io;
    std::string uploadVerdict;
    std::pair<std::uint64_t, bool> download{0, false};
    // The coroutine reaches its captures through this lambda object, so the lambda has to live
    // until the coroutine ends. Keeping it in a named variable does that; a temporary passed to
    // co_spawn would be gone at the first suspension.
    auto client = [&](bool upload) -> task<void> {
        tcpSocket socket(io);
        auto [ec] = co_await socket.async_connect({net::ip::make_address(proxy.host()),
                                                    static_cast<unsigned short>(proxy.port())});
        if (ec) {
            co_return;
        }
        std::string head = std::string(upload ? "PUT" : "GET") + " /stream HTTP/1.1\r\nHost: " +
                           portHost(upstream.port()) + "\r\n";
        head += upload ? "Content-Length: " + std::to_string(gibibyte) + "\r\n\r\n" : "\r\n";
        co_await writeRaw(socket, head);
        // The whole body is written before anything is read. That cannot lock up here, since the
        // upstream answers a PUT after it has taken all of it.
        if (upload) {
            co_await writePatternBody(socket, gibibyte);
        }
        beast::flat_buffer buffer;
        if (upload) {
            http::response_parser<http::string_body> parser;
            co_await http::async_read(socket, buffer, parser);
            uploadVerdict = parser.get().body();
        } else {
            http::response_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            co_await http::async_read_header(socket, buffer, parser);
            download = co_await readPatternBody(socket, buffer, parser);
        }
    };
    net::co_spawn(io, client(true), failOnException);
    // The limit turns a stalled transfer into a failed check: the verdict stays empty, or the
    // download stays at zero, instead of the test hanging.
    io.run_for(60s);
    // An io_context that has run out of work counts as stopped, and a further run would return at
    // once. restart makes it usable for the download.
    io.restart();
    net::co_spawn(io, client(false), failOnException);
    io.run_for(60s);

    EXPECT_EQ(uploadVerdict, std::to_string(gibibyte) + " intact");
    EXPECT_EQ(download.first, gibibyte);
    EXPECT_TRUE(download.second);
    long after = residentKiB(proxy.pid());
    // The limit is 32 MiB, written in KiB, against 1048576 KiB sent each way. It leaves room for
    // buffers and the allocator but not for a sizeable part of a body.
    EXPECT_LT(after - before, 32 * 1024) << "resident KiB before " << before << ", after " << after;
}

// Follows a client that leaves before the answer, one that leaves in the middle of it, and one
// that stays and sends more. In the first two the upstream must see its connection end promptly;
// in the last the extra bytes must not be mistaken for leaving.
TEST(forwarding, abandonsTheUpstreamWhenTheClientLeaves) {
    // Atomic because the upstream's handler sets them while the test thread polls them.
    std::atomic<bool> pollArrived{false}, upstreamSawClose{false}, streamSawClose{false}, slowArrived{false},
        released{false};
    testUpstream upstream(serveRaw([&](tcpSocket& s, const httpRequest& req) -> task<bool> {
        if (req.target() == "/poll") {
            // A long poll: no answer, only waiting for the proxy to hang up.
            pollArrived = true;
            char byte;
            // The request has been read whole and the proxy has nothing more to send, so this read
            // waits until the connection ends. That makes it the upstream's way of noticing that
            // it was abandoned.
            co_await s.async_read_some(net::buffer(&byte, 1));
            upstreamSawClose = true;
            co_return false;
        }
        if (req.target() == "/stream") {
            // An event stream that goes quiet after its first event.
            if (!co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n")) {
                co_return false;
            }
            char byte;
            co_await s.async_read_some(net::buffer(&byte, 1));
            streamSawClose = true;
            co_return false;
        }
        if (req.target() == "/slow") {
            slowArrived = true;
            // Waits for the release, at most 1000 times 5 ms, about five seconds, so that a
            // release that never comes cannot hold the handler forever.
            for (int i = 0; i < 1000 && !released; ++i) {
                co_await pause(5ms);
            }
            co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow");
        }
        if (req.target() == "/release") {
            released = true;
        }
        co_return co_await writeRaw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }));
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const auto host = portHost(upstream.port());

    {
        httpConnection c;
        ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
        ASSERT_FALSE(c.sendRaw("GET /poll HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        // Leaving before this point might end the exchange before the proxy had asked the upstream
        // at all, and then there would be nothing to abandon.
        ASSERT_TRUE(waitUntil([&] { return pollArrived.load(); }));
        c.close();
    }
    EXPECT_TRUE(waitUntil([&] { return upstreamSawClose.load(); }, 1s));
    // No answer had begun, so the exchange is logged as an upstream error. The later case, which
    // leaves after the head has gone out, is logged as an ordinary request.
    auto record = nextRecord(proxy);
    EXPECT_EQ(field(record, "event"), "upstream_error");
    EXPECT_EQ(field(record, "path"), "/poll");

    // Connections served after it, on either worker, are not closed for a client
    // that left someone else's exchange.
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        httpConnection next;
        ASSERT_FALSE(next.connect(proxy.host(), proxy.port()));
        // The health answer watches nothing itself.
        ASSERT_FALSE(next.send(makeRequest(http::verb::get, healthPath, host)));
        auto health = next.readResponse();
        ASSERT_TRUE(health) << health.error().text;
        EXPECT_EQ(health.value().result_int(), 200);
        ASSERT_FALSE(next.send(makeRequest(http::verb::get, "/ok", host)));
        auto answer = next.readResponse();
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer.value().body(), "ok");
        // Takes the record of the /ok request, so that the next record read after this loop is the
        // one for /stream.
        nextRecord(proxy);
    }

    // The same once the answer has begun and its body has gone quiet.
    {
        httpConnection c;
        ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
        ASSERT_FALSE(c.sendRaw("GET /stream HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        // The stream has no end to wait for, so the read is bounded by half a second. The first
        // event must arrive in that time, which also shows that the proxy does not hold back a
        // body until it is complete.
        auto got = c.readRaw(0, 500ms);
        EXPECT_NE(got.Bytes.find("data: 1"), std::string::npos) << got.Bytes;
        c.close();
    }
    EXPECT_TRUE(waitUntil([&] { return streamSawClose.load(); }, 1s));
    record = nextRecord(proxy);
    EXPECT_EQ(field(record, "event"), "request");
    EXPECT_EQ(field(record, "path"), "/stream");

    // While the proxy waits on the upstream, a request the client pipelines
    // behind is kept and answered in order.
    httpConnection c;
    ASSERT_FALSE(c.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(c.sendRaw("GET /slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // The second request is sent once the upstream has the first one, so it reaches the proxy
    // while that is waiting for an answer and watching the client.
    ASSERT_TRUE(waitUntil([&] { return slowArrived.load(); }));
    ASSERT_FALSE(c.sendRaw("GET /after HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    // The release needs a connection of its own, since everything on the first one stands behind
    // /slow. It also shows that one waiting exchange does not block other clients.
    ASSERT_TRUE(httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/release", host)));
    auto slow = c.readResponse();
    ASSERT_TRUE(slow) << slow.error().text;
    EXPECT_EQ(slow.value().body(), "slow");
    // "slow" came first although /after was already there, and this read finds the answer to
    // /after. Bytes picked up while watching for the client to leave were thus kept and parsed as
    // the next request.
    auto after = c.readResponse();
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after.value().body(), "ok");
}

}  // namespace
}  // namespace pellix
