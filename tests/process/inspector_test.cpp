// The request inspector of a running proxy: what each kind of exchange leaves in
// the record, the caps on bodies and memory, who may read the record, and
// replay. Every request crosses the real binary over loopback.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "inspect/inspector_json.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/recording_upstream.hpp"
#include "tests/support/test_upstream.hpp"
#include "tests/support/websocket_peer.hpp"

namespace pellix {
namespace {

namespace json = boost::json;

// Host names in these tests take the form port.suffix, for example 8080.dev.example. Some requests
// spell ".dev.example" out as a literal, so changing this value means changing those strings as
// well.
constexpr std::string_view suffix = "dev.example";

// The proxy's own Host, as a browser on this machine sends it.
std::string ownHost(const proxyProcess& proxy) { return "127.0.0.1:" + std::to_string(proxy.port()); }

// An empty host stands for the proxy's own Host, so this helper cannot be used to send a request
// with an empty Host. The extra fields go in with set, which replaces an earlier field of the same
// name, so a case can override what makeRequest put there.
Result<httpResponse> askInspector(const proxyProcess& proxy, std::string_view target,
                                  std::vector<std::pair<std::string, std::string>> fields = {},
                                  http::verb method = http::verb::get, std::string host = {}) {
    auto request = makeRequest(method, target, host.empty() ? ownHost(proxy) : host);
    for (auto& [name, value] : fields) {
        request.set(name, value);
    }
    request.prepare_payload();
    return httpCall(proxy.host(), proxy.port(), request);
}

// The record's list, newest first; a failed test and an empty array when it
// cannot be read.
json::array exchangeList(const proxyProcess& proxy, std::string_view query = {}) {
    // The query must bring its own question mark, as in "?after=1", because it is appended to the
    // path unchanged.
    auto got = askInspector(proxy, "/__pellix/requests.json" + std::string(query));
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    // EXPECT records the failure but lets the function run on, so this return is what keeps a
    // failed result from being read below.
    if (!got) {
        return {};
    }
    EXPECT_EQ(got.value().result_int(), 200u) << got.value().body();
    // Checked here on the answers of the inspector itself, because other tests rely on this field
    // to tell an inspector answer from one that was dispatched by its Host.
    EXPECT_EQ(got.value()[http::field::cache_control], "no-store");
    auto value = json::parse(got.value().body());
    return value.as_object().at("exchanges").as_array();
}

json::object exchangeDetail(const proxyProcess& proxy, std::int64_t id) {
    auto got = askInspector(proxy, "/__pellix/requests.json?id=" + std::to_string(id));
    EXPECT_TRUE(got && got.value().result_int() == 200u);
    if (!got || got.value().result_int() != 200u) {
        return {};
    }
    return json::parse(got.value().body()).as_object().at("exchange").as_object();
}

// A missing member and one that is not a string both give "<absent>", so a comparison fails with a
// readable value instead of ending the test with an exception.
std::string text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() || !it->value().is_string() ? "<absent>" : std::string(it->value().as_string());
}

// Only a missing member gives -1; a member that is not a number makes to_number throw. The replay
// test uses the -1 to show that an ordinary exchange carries no replayOf.
std::int64_t number(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? -1 : it->value().to_number<std::int64_t>();
}

// The field lines of a head in the record, as pairs in order.
std::vector<std::pair<std::string, std::string>> fieldsOf(const json::object& head) {
    // Each field is a two-element array of name and value. Pairs in a vector keep the order, the
    // letter case and repeated names, all of which a map would lose or change.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : head.at("fields").as_array()) {
        const auto& p = pair.as_array();
        out.emplace_back(std::string(p[0].as_string()), std::string(p[1].as_string()));
    }
    return out;
}

// The result is still base64, so callers encode what they expect rather than decode this. It
// covers only the bytes that were kept, which may be fewer than the body had.
std::string keptBody(const json::object& head) { return text(head.at("body").as_object(), "base64"); }

// Waits until the record lists n exchanges (the record is written once the
// answer is out, so a client may see its answer a moment before).
json::array waitForExchanges(const proxyProcess& proxy, std::size_t n) {
    // The sleeps add up to 2 seconds at most, 200 times 10 ms. When that runs out the last list is
    // returned even if it is short, so callers that need an exact count must still assert the
    // size.
    json::array list;
    for (int i = 0; i < 200; ++i) {
        list = exchangeList(proxy);
        if (list.size() >= n) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return list;
}

// A local address of this machine that is not loopback, when it has one.
std::optional<std::string> nonLoopbackAddress() {
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
        // An interface can have no address at all, so the null check must come before the family
        // is read. Families other than IPv4 are passed over.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        auto address = net::ip::address_v4(ntohl(in->sin_addr.s_addr));
        if (!address.is_loopback()) {
            found = address.to_string();
        }
    }
    // Reached on every path where getifaddrs succeeded, because the loop ends through its
    // condition rather than by a return. The address found was copied into a string, so it
    // outlives the list.
    freeifaddrs(all);
    return found;
}

// Makes six recorded exchanges strictly one after another, so their ids are 1 to 6 in the order
// sent. The expected table, the log lines and the later lookups by id all depend on that order; a
// new request among them shifts everything after it.
TEST(inspector, recordsEachKindOfExchangeWithItsHeadsBodiesAndLogLine) {
    recordingUpstream upstream;
    websocketUpstream ws;
    // A port with no listener. It is still put in the allowed ports, so that a request for it gets
    // as far as dialling and ends in 502, not in the rejection that a port off the list receives.
    auto dead = freeLoopbackPort();
    ASSERT_TRUE(dead);
    std::string ports =
        std::to_string(upstream.port()) + "," + std::to_string(ws.port()) + "," + std::to_string(dead.value());
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", ports}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);

    // Field names as the client wrote them, a body, an identity.
    httpConnection conn;
    ASSERT_FALSE(conn.connect(proxy.host(), proxy.port()));
    // Sent as raw bytes so that the odd letter case of the names and the encoded %22 reach the
    // proxy exactly as written; the record is compared with these spellings further down.
    ASSERT_FALSE(conn.sendRaw("GET /a/b?q=1&r=%22 HTTP/1.1\r\nhost: " + upHost +
                              "\r\nx-MiXed-CaSe: one\r\nCf-Access-Authenticated-User-Email: me@example.com\r\n\r\n"));
    auto first = conn.readResponse();
    ASSERT_TRUE(first) << first.error().text;
    // Goes over the same connection as the GET, so two exchanges on one client connection must
    // become two separate entries. The declared length of 10 matches "hello body".
    ASSERT_FALSE(conn.sendRaw("POST /post HTTP/1.1\r\nHost: " + upHost + "\r\nContent-Length: 10\r\n\r\nhello body"));
    auto second = conn.readResponse();
    ASSERT_TRUE(second) << second.error().text;
    auto unreachable = httpCall(proxy.host(), proxy.port(),
                                makeRequest(http::verb::get, "/x", std::to_string(dead.value()) + ".dev.example"));
    ASSERT_TRUE(unreachable && unreachable.value().result_int() == 502u);
    // Port 1 is not among the allowed ports, so the proxy rejects the request itself with 400 and
    // the row shows port 0, nothing having been dialled.
    auto refused = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", "1.dev.example"));
    ASSERT_TRUE(refused && refused.value().result_int() == 400u);
    auto demo = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", "test.dev.example"));
    ASSERT_TRUE(demo && demo.value().result_int() == 200u);
    // The proxy's own answers are not recorded.
    ASSERT_TRUE(askInspector(proxy, "/__pellix/health"));
    ASSERT_TRUE(askInspector(proxy, "/__pellix/ports"));
    ASSERT_TRUE(askInspector(proxy, "/__pellix/requests"));

    websocketClient client;
    ASSERT_FALSE(client.connect(proxy.host(), proxy.port(), std::to_string(ws.port()) + ".dev.example", "/ws"));
    // Both messages are read before the record is examined, so bytes from the upstream have
    // certainly crossed the tunnel when responseBytes is expected to be above zero.
    ASSERT_TRUE(client.read());  // the target
    ASSERT_TRUE(client.read());  // the greeting
    auto list = waitForExchanges(proxy, 6);
    ASSERT_EQ(list.size(), 6u) << json::serialize(list);

    struct Expected {
        std::string kind;
        std::string method;
        std::string target;
        std::int64_t status;
        std::string event;
        std::int64_t port;
    };
    // Rows stand in the order sent, so row i has id i + 1. Port 0 marks an answer the proxy gave
    // without choosing an upstream; the failed dial still names the port it tried.
    const Expected expected[] = {
        {"forwarded", "GET", "/a/b?q=1&r=%22", 200, "request", upstream.port()},
        {"forwarded", "POST", "/post", 200, "request", upstream.port()},
        {"answer", "GET", "/x", 502, "upstream_error", dead.value()},
        {"answer", "GET", "/", 400, "request_rejected", 0},
        {"answer", "GET", "/", 200, "access_demo", 0},
        {"tunnel", "GET", "/ws", 101, "websocket_upgrade", ws.port()},
    };
    std::vector<std::string> lines = proxy.stdoutLines();  // proxy_listening, then one per request
    // Seven lines are the listening line and one for each of the six exchanges. The health, ports
    // and page requests and the polling of the list add none, and the tunnel has its line already
    // while it is open.
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.kind + " " + e.target);
        // The list runs newest first while the table runs oldest first. With six entries, i = 0
        // reads list[5], which is id 1, and i = 5 reads list[0], which is id 6.
        const auto& row = list[list.size() - 1 - i].as_object();  // newest first
        EXPECT_EQ(number(row, "id"), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(text(row, "kind"), e.kind);
        EXPECT_EQ(text(row, "method"), e.method);
        EXPECT_EQ(text(row, "target"), e.target);
        EXPECT_EQ(number(row, "status"), e.status);
        EXPECT_EQ(text(row, "event"), e.event);
        EXPECT_EQ(number(row, "port"), e.port);
        EXPECT_EQ(text(row, "client").rfind("127.0.0.1:", 0), 0u);
        auto detail = exchangeDetail(proxy, number(row, "id"));
        EXPECT_EQ(text(detail, "log"), lines[i + 1]);  // the line it was logged with
    }

    auto get = exchangeDetail(proxy, 1);
    EXPECT_EQ(text(get, "email"), "me@example.com");
    // Compares the whole vector, so an added, dropped, reordered or respelled field fails here.
    // The record has to hold the head as the client sent it, not as it was forwarded.
    EXPECT_EQ(fieldsOf(get.at("request").as_object()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"host", upHost}, {"x-MiXed-CaSe", "one"}, {"Cf-Access-Authenticated-User-Email", "me@example.com"}}));
    const auto& answer = get.at("response").as_object();
    EXPECT_EQ(number(answer, "status"), 200);
    // The recording upstream answers with the method, the target and the size of the body it
    // received, hence the 0 at the end for a GET without a body.
    EXPECT_EQ(keptBody(answer), base64Encode("GET /a/b?q=1&r=%22 0"));

    auto post = exchangeDetail(proxy, 2);
    EXPECT_EQ(keptBody(post.at("request").as_object()), base64Encode("hello body"));
    EXPECT_TRUE(post.at("request").at("body").at("whole").as_bool());
    EXPECT_EQ(number(post, "requestBytes"), 10);

    auto failed = exchangeDetail(proxy, 3);
    EXPECT_EQ(text(failed, "error").rfind("dial tcp 127.0.0.1:", 0), 0u) << text(failed, "error");
    // For an answer the proxy makes itself, the record must hold the very bytes the client
    // received. The same comparison follows for the rejection and the demo page.
    EXPECT_EQ(keptBody(failed.at("response").as_object()), base64Encode(unreachable.value().body()));
    auto rejected = exchangeDetail(proxy, 4);
    EXPECT_EQ(keptBody(rejected.at("response").as_object()), base64Encode(refused.value().body()));
    auto page = exchangeDetail(proxy, 5);
    EXPECT_EQ(keptBody(page.at("response").as_object()), base64Encode(demo.value().body()));

    // The tunnel shows open with the upstream's answer head, then closed, with
    // the bytes each way.
    auto open = exchangeDetail(proxy, 6);
    EXPECT_TRUE(open.at("open").as_bool());
    EXPECT_EQ(number(open.at("response").as_object(), "status"), 101);
    EXPECT_GT(number(open, "responseBytes"), 0);
    ASSERT_FALSE(client.close(websocket::close_code::normal));
    json::object closed;
    // The end of the tunnel is recorded some time after the client closes, so the entry is polled
    // for up to 2 seconds of sleeps. The same id is read again: closing updates the entry rather
    // than adding one.
    for (int i = 0; i < 200; ++i) {
        closed = exchangeDetail(proxy, 6);
        if (!closed.at("open").as_bool()) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(closed.at("open").as_bool());
    EXPECT_GT(number(closed, "requestBytes"), 0);
    // The byte count can only grow between the two readings. Equality is allowed because nothing
    // obliges further bytes to come from the upstream after the first reading.
    EXPECT_GE(number(closed, "responseBytes"), number(open, "responseBytes"));
}

TEST(inspector, keepsTheFirstBytesOfABodyAndDropsTheOldestExchangesPastItsMemory) {
    // Answers in chunks, which pass through the proxy's buffer piece by piece.
    std::string large(200 * 1024, 'x');
    // Puts a changing letter at every thousandth byte: 'a' at 0, 'b' at 1000, and 'a' again at
    // 26000. A body of x alone would still compare equal if the record had kept the wrong stretch
    // of it.
    for (std::size_t i = 0; i < large.size(); i += 1000) {
        large[i] = static_cast<char>('a' + i / 1000 % 26);
    }
    // The handler holds large by reference, so large has to be declared before the upstream and
    // outlive it. A POST is answered with the number of body bytes that arrived, which lets the
    // client side confirm the upload was complete.
    testUpstream upstream([&large](const httpRequest& request) {
        httpResponse response{http::status::ok, request.version()};
        response.body() = request.method() == http::verb::post ? std::to_string(request.body().size()) : large;
        response.chunked(request.method() != http::verb::post);
        return response;
    });
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())},
                        .Env = {{"DEV_PROXY_INSPECT_MB", "1"}}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // 64 KiB of each answer is kept: a 1 MiB record holds about fifteen such
    // exchanges, and the first ones go.
    constexpr int sent = 30;
    for (int i = 0; i < sent; ++i) {
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/big/" + std::to_string(i), upHost));
        ASSERT_TRUE(got) << got.error().text;
        ASSERT_EQ(got.value().result_int(), 200u);
    }
    auto list = waitForExchanges(proxy, 1);
    ASSERT_FALSE(list.empty());
    // 1 MiB divided by 64 KiB is 16, so no more than 16 kept bodies can fit even before heads and
    // other data are counted. The lower bound catches a record that discards far more than its cap
    // demands.
    EXPECT_LT(list.size(), 17u);
    EXPECT_GT(list.size(), 10u);
    EXPECT_EQ(number(list[0].as_object(), "id"), sent);  // the newest stays
    auto whole = askInspector(proxy, "/__pellix/requests.json");
    auto top = json::parse(whole.value().body()).as_object();
    EXPECT_LE(number(top, "usedBytes"), number(top, "capBytes"));
    EXPECT_EQ(number(top, "capBytes"), 1 << 20);
    // Id 1 was pushed out by the later exchanges. Its id is not given to a newer one, so asking
    // for it yields 404 rather than some other exchange.
    auto gone = askInspector(proxy, "/__pellix/requests.json?id=1");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone.value().result_int(), 404u);

    auto newest = exchangeDetail(proxy, sent);
    const auto& answer = newest.at("response").at("body").as_object();
    // The size counts everything that passed, 204800 bytes, while kept stops at 65536. Whole is
    // therefore false although the proxy saw every byte, which is why relayedWithoutCopy is false
    // as well.
    EXPECT_EQ(number(answer, "size"), static_cast<std::int64_t>(large.size()));
    EXPECT_EQ(number(answer, "kept"), 64 * 1024);
    EXPECT_FALSE(answer.at("whole").as_bool());
    EXPECT_FALSE(answer.at("relayedWithoutCopy").as_bool());
    // EXPECT_TRUE around the comparison keeps a failure short; EXPECT_EQ would print both strings,
    // each over 87000 characters of base64.
    EXPECT_TRUE(text(answer, "base64") == base64Encode(std::string_view(large).substr(0, 64 * 1024)));

    // A request body of known length: what was read with the head is kept, the
    // rest passes untouched and is only counted.
    auto post = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::post, "/upload", upHost, large));
    // The upstream's count shows that the full body arrived, although the proxy kept just the
    // beginning of it.
    ASSERT_TRUE(post && post.value().body() == std::to_string(large.size()));
    auto upload = exchangeDetail(proxy, sent + 1);
    const auto& body = upload.at("request").at("body").as_object();
    EXPECT_EQ(number(body, "size"), static_cast<std::int64_t>(large.size()));
    // How much of the body is read together with the head depends on how the bytes arrive, so only
    // a range can be asserted. The kept length is then used to cut the matching prefix for the
    // comparison.
    EXPECT_GT(number(body, "kept"), 0);
    EXPECT_LE(number(body, "kept"), 64 * 1024);
    EXPECT_TRUE(body.at("relayedWithoutCopy").as_bool());
    EXPECT_FALSE(body.at("whole").as_bool());
    auto kept = static_cast<std::size_t>(number(body, "kept"));
    EXPECT_TRUE(text(body, "base64") == base64Encode(std::string_view(large).substr(0, kept)));
    // Not replayable: the body was not kept whole.
    auto replay = askInspector(proxy, "/__pellix/requests/replay?id=" + std::to_string(sent + 1),
                               {{"X-Pellix-Replay", "1"}}, http::verb::post);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay.value().result_int(), 409u);
}

// Access rests on three things tried separately here: the Host, the fields that mark a request as
// having come through the tunnel, and the address of the peer. The port list follows a looser rule
// than the record, so each case states both outcomes.
TEST(inspector, answersOnlyAClientOfThisMachineOnTheProxysOwnHost) {
    recordingUpstream upstream;
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    std::string port = std::to_string(proxy.port());
    struct Case {
        std::string host;
        std::vector<std::pair<std::string, std::string>> fields = {};
        bool inspector = false;  // the inspector answers; else the request goes by its Host
        bool portList = false;
    };
    // The accepted hosts also cover letter case, a trailing dot and a port that differs from the
    // one the proxy listens on. In the last two cases the Host alone would be accepted, so it is
    // the added field that closes the record, whatever its letter case, while the port list stays
    // open.
    const Case cases[] = {
        {.host = "127.0.0.1:" + port, .inspector = true, .portList = true},
        {.host = "localhost:" + port, .inspector = true, .portList = true},
        {.host = "[::1]:" + port, .inspector = true, .portList = true},
        {.host = "app.localhost", .inspector = true, .portList = true},
        {.host = "DEV.example.", .inspector = true, .portList = true},
        {.host = "5173.dev.example:8443", .inspector = true, .portList = true},
        // A page elsewhere whose name was pointed at this machine.
        {.host = "rebound.attacker.example:" + port},
        {.host = "127.0.0.1.nip.io"},
        {.host = "localhost.attacker.example"},
        // Through the tunnel: Cloudflare's edge adds these to every request.
        {.host = "5173.dev.example", .fields = {{"Cf-Connecting-Ip", "203.0.113.9"}}, .portList = true},
        {.host = "127.0.0.1:" + port, .fields = {{"cf-ray", "8a1b2c3d4e5f-AMS"}}, .portList = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        for (std::string_view target : {"/__pellix/requests", "/__pellix/requests.json", "/__pellix/requests.har"}) {
            // Every call here connects over loopback, so in the refused cases the peer address
            // gives no hint; the Host or the added field must decide. The status would not do as a
            // test, since a forwarded request can also end in 200.
            auto got = askInspector(proxy, target, c.fields, http::verb::get, c.host);
            ASSERT_TRUE(got) << got.error().text;
            if (c.inspector) {
                EXPECT_EQ(got.value().result_int(), 200u) << target;
            } else {
                // Dispatched by its Host: rejected as any foreign Host is, or forwarded.
                EXPECT_NE(got.value()[http::field::cache_control], "no-store") << target;
            }
        }
        auto list = askInspector(proxy, "/__pellix/ports", c.fields, http::verb::get, c.host);
        ASSERT_TRUE(list);
        EXPECT_EQ(list.value().result_int() == 200u && list.value()[http::field::cache_control] == "no-store",
                  c.portList);
    }

    // A peer that is not loopback, though the Host is the proxy's own: the
    // proxy listens on an address of this machine's network and is reached
    // there, so the peer address is that one.
    auto address = nonLoopbackAddress();
    // The skip leaves the test at this point, after all the cases above have run, so a machine
    // with loopback only loses just the check of the peer address.
    if (!address) {
        GTEST_SKIP() << "no address but loopback on this machine";
    }
    proxyProcess wide({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())},
                       .Host = *address});
    ASSERT_TRUE(wide.ready()) << wide.failure();
    // The Host is one that was accepted over loopback above, so the only thing left to refuse is
    // the address the connection comes from. The body checked below shows the request fell through
    // to the ordinary rejection of a foreign Host.
    auto fromNetwork = httpCall(wide.host(), wide.port(),
                                makeRequest(http::verb::get, "/__pellix/requests.json", "localhost:" + std::to_string(wide.port())));
    ASSERT_TRUE(fromNetwork) << fromNetwork.error().text;
    EXPECT_EQ(fromNetwork.value().result_int(), 400u);
    EXPECT_EQ(fromNetwork.value().body(), "host must end with .dev.example\n");
}

TEST(inspector, replaysAWholeRecordedRequestOnlyForItsOwnPage) {
    recordingUpstream upstream;
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // The body is chunked: one chunk of 7 bytes, {"n":1}, then the closing empty chunk. This
    // checks that a body sent without a Content-Length can also be kept whole and replayed.
    std::string original = "POST /orders?x=1 HTTP/1.1\r\nHost: " + upHost +
                           "\r\ncontent-type: application/json\r\nCookie: a=1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "7\r\n{\"n\":1}\r\n0\r\n\r\n";
    auto sent = rawExchange(proxy.host(), proxy.port(), original, 0, 2s);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(upstream.waitForRequests(1));
    // The upstream may have seen the request before the proxy wrote its entry, so waiting for the
    // upstream is not enough. Id 1 must exist before the replays below refer to it.
    waitForExchanges(proxy, 1);

    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        unsigned status;
    };
    std::string origin = "http://" + ownHost(proxy);
    // Each case fails on one point: the field missing or not "1", a Sec-Fetch-Site other than the
    // page's own, or a foreign Origin. A browser sends the Origin "null" for documents with an
    // opaque origin, and it must not pass as an absent one.
    const Case refusals[] = {
        {{}, 403},                                                              // a plain form post could send this
        {{{"X-Pellix-Replay", "0"}}, 403},
        {{{"X-Pellix-Replay", "1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"X-Pellix-Replay", "1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"X-Pellix-Replay", "1"}, {"Origin", "http://attacker.example"}}, 403},
        {{{"X-Pellix-Replay", "1"}, {"Origin", "null"}}, 403},
    };
    for (const Case& c : refusals) {
        auto got = askInspector(proxy, "/__pellix/requests/replay?id=1", c.fields, http::verb::post);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value().result_int(), c.status);
    }
    auto get = askInspector(proxy, "/__pellix/requests/replay?id=1", {{"X-Pellix-Replay", "1"}});
    ASSERT_TRUE(get);
    EXPECT_NE(get.value()[http::field::cache_control], "no-store");  // a GET is no replay: dispatched by Host
    // The count is still one after all the refusals and the GET, which shows that none of them
    // reached the upstream.
    EXPECT_EQ(upstream.requests().size(), 1u);

    auto replay = askInspector(proxy, "/__pellix/requests/replay?id=1",
                               {{"X-Pellix-Replay", "1"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", origin}},
                               http::verb::post);
    ASSERT_TRUE(replay);
    ASSERT_EQ(replay.value().result_int(), 200u) << replay.value().body();
    // The answer to a replay is a summary with the id and status of the new exchange, not the
    // upstream's own response. The id is matched with the newest row of the list below.
    auto made = json::parse(replay.value().body()).as_object();
    EXPECT_EQ(number(made, "status"), 200);
    ASSERT_TRUE(upstream.waitForRequests(2));
    auto requests = upstream.requests();
    EXPECT_EQ(requests[0], "POST /orders?x=1 7");
    EXPECT_EQ(requests[1], requests[0]);  // the same request, its body whole
    // The upstream hands over what it received in pieces, so they are joined first; a search
    // within single pieces could miss text split between two.
    std::string received;
    for (const auto& bytes : upstream.received()) {
        received += bytes;
    }
    // The original request begins at offset 0, so starting at 1 skips it and finds the second
    // occurrence, which is the replay. Everything from there on is checked as the replayed
    // request.
    std::size_t replayed = received.find("POST /orders?x=1 ", 1);
    ASSERT_NE(replayed, std::string::npos) << received;
    std::string again = received.substr(replayed);
    // The client wrote content-type in lower case; the capitals show that the replay goes out in
    // the form the proxy gives forwarded fields.
    EXPECT_NE(again.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << again;  // as forwarded
    EXPECT_NE(again.find("\r\nCookie: a=1\r\n"), std::string::npos) << again;
    EXPECT_NE(again.find("{\"n\":1}"), std::string::npos) << again;

    // The original, the GET dispatched by its Host (a rejection), the replay.
    auto list = waitForExchanges(proxy, 3);
    // Exactly three entries also shows that the replay attempts answered with 403 were not
    // recorded.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(number(list[0].as_object(), "id"), number(made, "id"));
    EXPECT_EQ(number(list[0].as_object(), "replayOf"), 1);
    EXPECT_EQ(number(list[1].as_object(), "status"), 400);
    EXPECT_EQ(number(list[2].as_object(), "replayOf"), -1);
}

TEST(inspector, showsWhatCameInAsTextAndServesItsPageUnderAPolicy) {
    recordingUpstream upstream;
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // The same markup is placed in the target, a field value and the body, so each of these ways
    // into the record is covered by one exchange.
    std::string hostile = "<script>alert(1)</script>";
    auto sent = rawExchange(proxy.host(), proxy.port(),
                            "POST /p/" + hostile + " HTTP/1.1\r\nHost: " + upHost + "\r\nX-Evil: " + hostile +
                                "\r\nContent-Length: " + std::to_string(hostile.size()) + "\r\nConnection: close\r\n\r\n" +
                                hostile);
    ASSERT_TRUE(sent);
    waitForExchanges(proxy, 1);
    for (std::string_view target : {"/__pellix/requests.json", "/__pellix/requests.json?id=1", "/__pellix/requests.har"}) {
        auto got = askInspector(proxy, target);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value().body().find('<'), std::string::npos) << target;
        EXPECT_NE(got.value().body().find("\\u003cscript\\u003e"), std::string::npos) << target;
    }
    auto page = askInspector(proxy, "/__pellix/requests");
    auto again = askInspector(proxy, "/__pellix/requests");
    ASSERT_TRUE(page && again);
    std::string policy(page.value()["Content-Security-Policy"]);
    EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'nonce-", 0), 0u) << policy;
    // Two fetches of the same page are needed here: a nonce that stayed the same would allow a
    // script written with an earlier value to run.
    EXPECT_NE(policy, std::string(again.value()["Content-Security-Policy"]));  // a fresh nonce each time
    EXPECT_EQ(page.value()[http::field::content_type], "text/html; charset=utf-8");
    auto head = askInspector(proxy, "/__pellix/requests", {}, http::verb::head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head.value().result_int(), 200u);
    // Nothing of the inspector's own reaches the log.
    EXPECT_EQ(proxy.stdoutLines().size(), 2u);
}

TEST(inspector, aWaitingListAnswersWhenTheNextExchangeIsRecorded) {
    recordingUpstream upstream;
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    httpConnection poll;
    ASSERT_FALSE(poll.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(poll.send(makeRequest(http::verb::get, "/__pellix/requests.json?after=0&wait=1", ownHost(proxy))));
    // The 300 ms limit has to pass without an answer. With after=0 and an empty record there is
    // nothing newer to list, so an early answer would mean that wait=1 is ignored.
    auto early = poll.readResponse(false, 300ms);
    EXPECT_FALSE(early);  // nothing recorded yet: it waits
    poll.close();

    httpConnection waiting;
    ASSERT_FALSE(waiting.connect(proxy.host(), proxy.port()));
    // It does not matter whether the proxy takes up this request before or after the exchange
    // below is recorded: id 1 is newer than 0 in both orders, so the test does not depend on the
    // timing.
    ASSERT_FALSE(waiting.send(makeRequest(http::verb::get, "/__pellix/requests.json?after=0&wait=1", ownHost(proxy))));
    auto forwarded = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/now", upHost));
    ASSERT_TRUE(forwarded);
    auto woken = waiting.readResponse();
    ASSERT_TRUE(woken) << woken.error().text;
    auto list = json::parse(woken.value().body()).as_object().at("exchanges").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0].as_object(), "target"), "/now");
    // Answered at once when something newer is there already.
    auto at = exchangeList(proxy, "?after=0&wait=1");
    EXPECT_EQ(at.size(), 1u);
    // Without wait, a query that finds nothing newer answers at once with an empty list instead of
    // holding the connection.
    EXPECT_EQ(exchangeList(proxy, "?after=1").size(), 0u);
}

TEST(inspector, recordsTheExchangesOfEveryWorkerThread) {
    recordingUpstream upstream;
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())},
                        .Env = {{"DEV_PROXY_WORKERS", "2"}}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // A list waiting on one thread is woken by an exchange another records.
    httpConnection waiting;
    ASSERT_FALSE(waiting.connect(proxy.host(), proxy.port()));
    ASSERT_FALSE(waiting.send(makeRequest(http::verb::get, "/__pellix/requests.json?after=0&wait=1", ownHost(proxy))));
    // Connections go to the threads in turn; both record at once.
    std::vector<httpRequest> requests;
    // Each target is different, so the rows can later be checked for lost or repeated entries by
    // target alone.
    for (int i = 0; i < 40; ++i) {
        requests.push_back(makeRequest(http::verb::get, "/r/" + std::to_string(i), upHost));
    }
    auto answers = concurrentCalls(proxy.host(), proxy.port(), requests);
    for (const auto& a : answers) {
        ASSERT_TRUE(a) << a.error().text;
    }
    auto woken = waiting.readResponse();
    ASSERT_TRUE(woken) << woken.error().text;
    // The waiting list is answered as soon as something is recorded, so it may hold one exchange
    // or several. Only its not being empty can be asserted.
    EXPECT_FALSE(json::parse(woken.value().body()).as_object().at("exchanges").as_array().empty());
    auto list = waitForExchanges(proxy, 40);
    ASSERT_EQ(list.size(), 40u);
    std::vector<std::string> targets;
    for (const auto& row : list) {
        targets.push_back(text(row.as_object(), "target"));
    }
    // std::unique finds only neighbouring duplicates, so the targets must be sorted first. Forty
    // rows with no repeated target mean that every request was recorded once.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(std::unique(targets.begin(), targets.end()), targets.end());
    // The ids come from one sequence shared by the threads. If each thread counted for itself, the
    // newest id would stay below 40 once both had recorded something.
    EXPECT_EQ(number(list[0].as_object(), "id"), 40);
}

TEST(inspector, saysWhyAPortListeningOnlyOnTheOtherLoopbackFamilyAnswers502) {
    // The context is declared before the listener built on it, so it is destroyed after it.
    net::io_context io;
    auto onlyV6 = ipv6OnlyLoopbackListener(io);
    if (!onlyV6) {
        GTEST_SKIP() << onlyV6.error().text;
    }
    int port = onlyV6.value().local_endpoint().port();
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(port)}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto got = httpCall(proxy.host(), proxy.port(),
                        makeRequest(http::verb::get, "/", std::to_string(port) + "." + std::string(suffix)));
    ASSERT_TRUE(got && got.value().result_int() == 502u);
    auto list = waitForExchanges(proxy, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(text(list[0].as_object(), "hint"),
              "listening on ::1 only: not reachable at 127.0.0.1; start the dev server on 127.0.0.1; "
              "start Pellix with -target-host localhost");
    // The list and the detail must carry the same hint, as both are read by the inspector's users.
    EXPECT_EQ(text(exchangeDetail(proxy, 1), "hint"), text(list[0].as_object(), "hint"));
}

TEST(inspector, keepsNoRecordWhenItsMemoryIsZero) {
    recordingUpstream upstream;
    std::string upHost = std::to_string(upstream.port()) + "." + std::string(suffix);
    proxyProcess proxy({.Args = {"-domain-suffix", std::string(suffix), "-allowed-ports", std::to_string(upstream.port())},
                        .Env = {{"DEV_PROXY_INSPECT_MB", "0"}}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // Forwarding has to go on working with the record switched off, so one request is sent through
    // before the inspector is asked.
    ASSERT_TRUE(httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/x", upHost)));
    auto got = askInspector(proxy, "/__pellix/requests.json");
    ASSERT_TRUE(got);
    // The path is still answered by the proxy itself, with a 404 that names the setting, rather
    // than being dispatched by its Host.
    EXPECT_EQ(got.value().result_int(), 404u);
    EXPECT_EQ(got.value().body(), "the record of requests is off (DEV_PROXY_INSPECT_MB=0)\n");
}

}  // namespace
}  // namespace pellix
