// The port list of a running proxy at /__pellix/ports and /__pellix/: which
// allow-listed ports have a listener on the target host now, with their links,
// and that only GET and HEAD on those two paths are answered in place.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

// Compares the port list of a running proxy, as JSON and as a page, with the sockets that the test
// itself holds open. The fixture opens two listeners and finds one free port first, because the
// proxy takes its allow-list at start; the expected JSON is then built from the same three entries
// and compared as exact text. Requests outside the two list paths, or with methods other than GET
// and HEAD, must fall through to the ordinary Host check, which shows as a 400 and a log record.
// The last test covers a listener on the other address family.
constexpr std::string_view portListTarget = "/__pellix/ports";
constexpr std::string_view portPageTarget = "/__pellix/";
constexpr std::string_view suffix = "dev.example";

// A listener on 127.0.0.1 that accepts nothing: what the kernel's table shows
// for a dev server.
struct listener {
    // Port 0 lets the kernel choose a free port, and this constructor also binds and listens, so
    // the port shows as listening as soon as the object exists.
    listener() : acceptor(io, {net::ip::make_address("127.0.0.1"), 0}) {}
    int port() const { return acceptor.local_endpoint().port(); }
    // Declared before the acceptor, which is built on it and must be destroyed before it.
    net::io_context io;
    net::ip::tcp::acceptor acceptor;
};

// The listeners belong to the test process, so the process name in the list must be the test's
// own. Reading it from the kernel gives it in the same shortened form, at most 15 characters,
// whatever the binary is called.
std::string ownComm() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct expectedPort {
    int port;
    bool listening;
};

std::string expectedJSON(const std::vector<expectedPort>& ports, std::string_view scheme, std::string_view hostPort) {
    std::string out = R"({"suffix":"dev.example","target":"127.0.0.1","probe":"socket-table","ports":[)";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::string p = std::to_string(ports[i].port);
        out += i == 0 ? "" : ",";
        out += R"({"port":)" + p + R"(,"listening":)" + (ports[i].listening ? "true" : "false");
        if (ports[i].listening) {
            out += R"(,"process":")" + ownComm() + R"(")";
        }
        std::string tail = "." + std::string(suffix) + std::string(hostPort) + "/";
        out += R"(,"links":[")" + std::string(scheme) + "://" + p + tail + R"(",")" + std::string(scheme) + "://p" + p +
               tail + R"("]})";
    }
    return out + "]}";
}

// `host` is only the Host header; the connection itself goes to the proxy's own address. An empty
// `forwardedProto` sends no X-Forwarded-Proto header at all, rather than an empty one.
Result<httpResponse> getList(const proxyProcess& proxy, std::string_view host, std::string_view forwardedProto = {},
                             http::verb method = http::verb::get, std::string_view target = portListTarget) {
    auto request = makeRequest(method, target, host);
    if (!forwardedProto.empty()) {
        request.set("X-Forwarded-Proto", forwardedProto);
    }
    return httpCall(proxy.host(), proxy.port(), request);
}

class portList : public ::testing::Test {
protected:
    // A failed ASSERT in here makes gtest skip the test body, so the tests may use `proxy` without
    // checking it.
    void SetUp() override {
        // Looked up while both listeners already hold their ports, so it cannot be one of theirs.
        auto free = freeLoopbackPort();
        ASSERT_TRUE(free) << free.error().text;
        ports = {{first->port(), true}, {second->port(), true}, {free.value(), false}};
        std::sort(ports.begin(), ports.end(), [](auto& a, auto& b) { return a.port < b.port; });
        std::string allowed;
        // Given out of order: the list follows the allow-list, ascending.
        for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
            // Walking backwards gives a descending list: ports 4001, 4002 and 4003 are passed as
            // "4003,4002,4001".
            allowed += (allowed.empty() ? "" : ",") + std::to_string(it->port);
        }
        proxy.emplace(proxyOptions{.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", allowed}});
        ASSERT_TRUE(proxy->ready()) << proxy->failure();
    }

    // Optional so that a test can close one listener early with reset().
    std::optional<listener> first{std::in_place};
    std::optional<listener> second{std::in_place};
    std::vector<expectedPort> ports;
    // Empty until SetUp knows the ports. As the last member it is destroyed first, so the proxy
    // goes before the listeners.
    std::optional<proxyProcess> proxy;
};

TEST_F(portList, listsTheAllowedPortsInOrderWithTheirStatesAndLinks) {
    // The first two fields are sent, the last two are what the links must carry.
    struct Case {
        std::string_view host;
        std::string_view forwardedProto;
        std::string_view scheme;
        std::string_view hostPort;
    };
    // The name in Host does not matter here, be it a port, another label, localhost or an address;
    // only its port is carried into the links. The forwarded scheme is matched without regard to
    // case.
    const Case cases[] = {
        {"5173.dev.example", "", "http", ""},
        {"localhost:18787", "", "http", ":18787"},
        {"test.dev.example", "https", "https", ""},
        {"x.dev.example:8443", "HTTPS", "https", ":8443"},
        {"127.0.0.1:18787", "javascript", "http", ":18787"},  // only http or https make a link
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " X-Forwarded-Proto " + std::string(c.forwardedProto));
        auto got = getList(*proxy, c.host, c.forwardedProto);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), 200u);
        EXPECT_EQ(got.value()[http::field::content_type], "application/json; charset=utf-8");
        EXPECT_EQ(got.value()[http::field::cache_control], "no-store");
        EXPECT_EQ(got.value().body(), expectedJSON(ports, c.scheme, c.hostPort));
    }

    // A listener that closes is not listening on the next request.
    int closing = first->port();
    first.reset();
    for (auto& p : ports) {
        p.listening = p.listening && p.port != closing;
    }
    auto after = getList(*proxy, "dev.example");
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after.value().body(), expectedJSON(ports, "http", ""));
}

TEST_F(portList, theAnswersAreHeadsForHeadAndLeaveNoLogLine) {
    for (std::string_view target : {portListTarget, portPageTarget}) {
        SCOPED_TRACE(target);
        auto get = getList(*proxy, "dev.example", {}, http::verb::get, target);
        auto head = getList(*proxy, "dev.example", {}, http::verb::head, target);
        ASSERT_TRUE(get) << get.error().text;
        ASSERT_TRUE(head) << head.error().text;
        EXPECT_EQ(head.value().result_int(), 200u);
        EXPECT_EQ(head.value()[http::field::content_type], get.value()[http::field::content_type]);
        // HEAD must announce the length of the body that GET sends. The two can be compared
        // because no listener changes between the calls.
        EXPECT_EQ(head.value()[http::field::content_length], std::to_string(get.value().body().size()));
        EXPECT_EQ(head.value()[http::field::cache_control], "no-store");
        EXPECT_EQ(head.value().body(), "");
    }
    auto page = getList(*proxy, "dev.example:8443", {}, http::verb::get, portPageTarget);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page.value()[http::field::content_type], "text/html; charset=utf-8");
    // The second listener is still open, so its port must appear as a link, with the port of the
    // Host header kept.
    std::string live = std::to_string(second->port()) + ".dev.example:8443";
    EXPECT_NE(page.value().body().find(R"(<a href="http://)" + live + R"(/">)" + live + "</a>"), std::string::npos)
        << page.value().body();

    // The answers above left no line: the next one belongs to the next logged request.
    auto marker = httpCall(proxy->host(), proxy->port(), makeRequest(http::verb::get, "/marker", "not-a-port"));
    ASSERT_TRUE(marker) << marker.error().text;
    // Had a list request been logged, its record would come first and show its own target instead.
    EXPECT_EQ(stringAt(nextRecord(*proxy), "path"), "/marker");
}

TEST_F(portList, otherMethodsAndPathsAreDispatchedByHost) {
    struct Case {
        std::string_view method;
        std::string_view target;
    };
    // Near misses of the two paths and methods: a trailing slash more or less, other letter case,
    // and "get", which is not GET because method names are case-sensitive.
    const Case cases[] = {
        {"POST", portListTarget},    {"PUT", portPageTarget},       {"get", portListTarget},
        {"GET", "/__pellix/ports/"}, {"GET", "/__pellix"},          {"GET", "/__pellix/other"},
        {"GET", "/__PELLIX/PORTS"},  {"OPTIONS", portListTarget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        // Written by hand so that the method goes out exactly as spelled. The Host names no port,
        // so a request that is not answered in place must be refused with 400, where the list
        // would give 200.
        std::string bytes = std::string(c.method) + " " + std::string(c.target) +
                            " HTTP/1.1\r\nHost: not-a-port\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        auto reply = rawExchange(proxy->host(), proxy->port(), bytes);
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_TRUE(reply.value().Bytes.starts_with("HTTP/1.1 400 ")) << reply.value().Bytes;
        auto record = nextRecord(*proxy);
        EXPECT_EQ(stringAt(record, "event"), "request_rejected");
        EXPECT_EQ(stringAt(record, "path"), c.target);
    }
}

// A dev server on ::1 only, as Node's "localhost" gives on some systems, while the
// target is 127.0.0.1: the port is not reached, and the list says why.
TEST(portListOtherFamily, aListenerOnlyOnIPv6LoopbackShowsWhyAndTheWaysOut) {
    // Declared before the listener made on it, so that it outlives it.
    net::io_context io;
    auto v6 = ipv6OnlyLoopbackListener(io);
    // A machine without a usable IPv6 loopback cannot set up this case, so the test is skipped,
    // not failed.
    if (!v6) {
        GTEST_SKIP() << v6.error().text;
    }
    const std::string port = std::to_string(v6.value().local_endpoint().port());
    proxyProcess proxy(proxyOptions{.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", port}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    auto list = getList(proxy, "dev.example");
    ASSERT_TRUE(list) << list.error().text;
    // The port counts as not listening and names no process, although a socket is open on ::1; the
    // hint and the fixes stand between the state and the links.
    EXPECT_EQ(list.value().body(),
              R"({"suffix":"dev.example","target":"127.0.0.1","probe":"socket-table","ports":[{"port":)" + port +
                  R"(,"listening":false,"hint":"listening on ::1 only: not reachable at 127.0.0.1",)"
                  R"("fixes":["start the dev server on 127.0.0.1","start Pellix with -target-host localhost"],)"
                  R"("links":["http://)" + port + R"(.dev.example/","http://p)" + port + R"(.dev.example/"]}]})");

    auto page = getList(proxy, "dev.example", {}, http::verb::get, portPageTarget);
    ASSERT_TRUE(page) << page.error().text;
    // The page shows the same hint, with the two fixes joined by ", or ".
    EXPECT_NE(page.value().body().find(R"(<span class="hint">listening on ::1 only: not reachable at 127.0.0.1</span>)"
                                       R"(<span class="fixes">start the dev server on 127.0.0.1, or start Pellix with )"
                                       R"(-target-host localhost</span></li>)"),
              std::string::npos)
        << page.value().body();
    // The summary counts only ports reachable on the target, so the one allowed port gives 0 of 1.
    EXPECT_NE(page.value().body().find(">0 of 1 listening<"), std::string::npos);
}

}  // namespace
}  // namespace pellix
