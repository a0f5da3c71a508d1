// Upgrade requests through the running proxy: real websocket peers on both ends,
// the exact bytes the upstream receives and the client gets back, the answers the
// proxy gives itself with their records, and many tunnels at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "tests/support/fail_on_exception.hpp"
#include "tests/support/health_endpoint.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/port_hosts.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_upstream.hpp"
#include "tests/support/websocket_peer.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

// Raises this process's soft descriptor limit to at least `need`; children
// started afterwards inherit it. False when the hard limit is lower.
bool raiseDescriptorLimit(rlim_t need) {
    // Starts from the current limits, because only the soft value is to change. Any failure comes
    // back as false and leaves the limits as they were.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    // A soft limit that is already high enough stays untouched, so the call never lowers it.
    if (limit.rlim_cur >= need) {
        return true;
    }
    // RLIM_INFINITY is a marker for no limit, not a count, so it is ruled out before the hard
    // limit is compared with `need`.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
        return false;
    }
    // `rlim_max` is written back as it was read; lowering it could not be undone by an
    // unprivileged process.
    limit.rlim_cur = need;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Checks the one websocket_upgrade record of a tunnel to 127.0.0.1:<port>.
void expectUpgradeRecord(const boost::json::object& o, std::string_view host, std::string_view method,
                         std::string_view path, int port) {
    // Every failure below prints the whole record, since the single checks show one field each.
    SCOPED_TRACE(boost::json::serialize(o));
    EXPECT_EQ(logKeyOrderError(o), std::nullopt);
    EXPECT_EQ(stringAt(o, "event"), "websocket_upgrade");
    EXPECT_EQ(stringAt(o, "level"), "info");
    EXPECT_EQ(stringAt(o, "message"), "websocket upgrade proxied");
    EXPECT_EQ(stringAt(o, "host"), host);
    EXPECT_EQ(stringAt(o, "method"), method);
    EXPECT_EQ(stringAt(o, "path"), path);
    EXPECT_EQ(stringAt(o, "targetHost"), "127.0.0.1");
    // A missing key becomes a null value, which differs from any port. The check then fails like
    // the others instead of `at` throwing out of the test. The port is compared as a number, so a
    // record with the port as a string fails too.
    EXPECT_EQ(o.contains("targetPort") ? o.at("targetPort") : boost::json::value{}, boost::json::value(port));
    // A tunnel's record has neither status nor error; those belong to the answers the proxy gives
    // itself.
    EXPECT_FALSE(o.contains("status"));
    EXPECT_FALSE(o.contains("error"));
}

// ---------------------------------------------------------------------------
// Websocket peers on both ends.

TEST(handleUpgrade, relaysWebsocketMessagesBothWaysUntilEitherSideEnds) {
    // The upstream comes first because the proxy's options need its port. Both serve all four
    // cases, so counts kept by the upstream add up over the loop.
    websocketUpstream upstream;
    ASSERT_NE(upstream.port(), 0);
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    std::string large(3 << 20, '\0');  // several socket buffers' worth, every byte value
    for (std::size_t i = 0; i < large.size(); ++i) {
        // 7 has no common factor with 256, so 256 steps in a row give every value once: 0, 7, 14
        // and so on, with i = 37 giving 259 % 256 = 3. Lost or shifted bytes therefore show up
        // unless the shift is a multiple of 256.
        large[i] = static_cast<char>(i * 7 % 256);
    }
    enum class ending { clientCloses, upstreamCloses, clientDrops, upstreamDrops };
    // The defaults let a case leave out what does not apply: the two endings begun by the client
    // have no `clientSees`, because the client reads nothing after them.
    struct Case {
        std::string_view name = {};
        ending how = {};
        std::string_view clientSees = {};  // the client's read after its command
        std::string_view upstreamSees = {};
    };
    const Case cases[] = {
        {.name = "client closes", .how = ending::clientCloses, .upstreamSees = "close 1000 client done"},
        {.name = "upstream closes",
         .how = ending::upstreamCloses,
         .clientSees = "close 4000 upstream done",
         .upstreamSees = "closed by upstream"},
        {.name = "client drops", .how = ending::clientDrops, .upstreamSees = "ended without close frame"},
        {.name = "upstream drops",
         .how = ending::upstreamDrops,
         .clientSees = "ended without close frame",
         .upstreamSees = "dropped by upstream"},
    };
    // Numbers the cases from 1. It makes each target distinct and is also the total of endings the
    // upstream must have seen once the case is over.
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = "/live/socket?case=" + std::to_string(++n);
        websocketClient client;
        ASSERT_FALSE(client.connect(proxy.host(), proxy.port(), portHost(upstream.port()), target));
        // The tunnel is still open here, so getting the record now shows that it is written when
        // the tunnel opens, not when it ends. Taking it also keeps it from being read as the next
        // case's record.
        auto record = takeRecord(proxy);
        ASSERT_TRUE(record) << record.error().text;
        expectUpgradeRecord(record.value(), portHost(upstream.port()), "GET", target, upstream.port());

        // Upstream to client first: the upstream greets with both kinds.
        auto greeting = client.read();
        ASSERT_TRUE(greeting) << greeting.error().text;
        // The greeting repeats the request target, which proves that path and query reached the
        // upstream unchanged.
        EXPECT_EQ(greeting.value(), (websocketMessage{.Binary = false, .Data = target}));
        greeting = client.read();
        ASSERT_TRUE(greeting) << greeting.error().text;
        EXPECT_EQ(greeting.value(),
                  (websocketMessage{.Binary = true, .Data = std::string(websocketUpstream::greetingBytes)}));

        // Client to upstream and back: the upstream echoes each message with its type.
        for (const websocketMessage& m : {websocketMessage{.Binary = false, .Data = "Grüße ✓"},
                                          websocketMessage{.Binary = true, .Data = std::string("\0\r\n\xff", 4)},
                                          websocketMessage{.Binary = true, .Data = large}}) {
            ASSERT_FALSE(client.write(m));
            auto echo = client.read();
            ASSERT_TRUE(echo) << echo.error().text;
            EXPECT_EQ(echo.value().Binary, m.Binary);
            // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not two
            // copies of a 3 MiB string.
            EXPECT_TRUE(echo.value().Data == m.Data) << "echo of " << m.Data.size() << " bytes differs";
        }

        switch (c.how) {
            case ending::clientCloses:
                // The normal code is 1000, so the upstream has to report "close 1000 client done":
                // code and reason both pass through the proxy.
                EXPECT_FALSE(client.close({websocket::close_code::normal, "client done"}));
                break;
            case ending::clientDrops:
                client.drop();
                break;
            case ending::upstreamCloses:
            case ending::upstreamDrops: {
                // The upstream ends its side on command: a text message with one of these two
                // strings makes it close or drop instead of echoing.
                auto command = c.how == ending::upstreamCloses ? websocketUpstream::closeCommand
                                                               : websocketUpstream::dropCommand;
                ASSERT_FALSE(client.write({.Binary = false, .Data = std::string(command)}));
                // The read has to fail, and its error text tells the two endings apart: a close
                // frame shows its code and reason, a dropped connection shows that no frame came.
                auto last = client.read();
                ASSERT_FALSE(last) << "got a message instead of the end";
                EXPECT_EQ(last.error().text, c.clientSees);
                break;
            }
        }
        // The ending is noted on the upstream's side, possibly after the client has seen its own,
        // so the wait must come before `back()`. As the cases run one after another, the last
        // entry belongs to this one: case 3 waits for three endings and reads the third.
        ASSERT_TRUE(upstream.waitForEndings(n)) << "the upstream connection did not end";
        EXPECT_EQ(upstream.endings().back(), c.upstreamSees);
    }
    // One upstream handshake for each client: the proxy neither repeated a handshake nor opened an
    // extra one.
    EXPECT_EQ(upstream.handshakes().size(), std::size(cases));
    EXPECT_TRUE(proxy.running());
}

// ---------------------------------------------------------------------------
// Bytes on the wire.

// The raw upstream's part in each exchange: read a request head and `Behind`
// more bytes, keep them, answer `Answer` and close.
struct rawScript {
    // Guards the other members, which the test body and the upstream's coroutine share. `Changed`
    // is notified after each addition to `Received`.
    std::mutex Mutex;
    std::condition_variable Changed;
    // The coroutine does not interpret Content-Length or frames, so it has to be told how many
    // bytes to expect after the head.
    std::size_t Behind = 0;
    std::string Answer;
    std::vector<std::string> Received;  // per connection: the head and what followed it
};

task<void> readHeadThenAnswer(tcpSocket socket, rawScript& script) {
    // The script is copied out under the lock, so the lock is not held across a co_await, where it
    // would block the test body. The values must be set before the client connects.
    std::size_t behind = 0;
    std::string answer;
    {
        std::lock_guard lock(script.Mutex);
        behind = script.Behind;
        answer = script.Answer;
    }
    std::string bytes;
    std::array<char, 4096> buf;
    for (;;) {
        // Searches everything received so far, so an empty line split between two reads is still
        // found. With the empty line starting at 196 and 11 bytes behind it, the loop goes on
        // until 196 + 4 + 11 = 211 bytes are there. Stopping earlier would miss bytes and could
        // leave unread data at the close, which can reset the connection and lose the answer.
        auto end = bytes.find("\r\n\r\n");
        if (end != std::string::npos && bytes.size() >= end + 4 + behind) {
            break;
        }
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buf));
        // Appended before the error is looked at, so an early end still leaves what had arrived
        // for the test to show.
        bytes.append(buf.data(), n);
        if (ec) {
            break;
        }
    }
    {
        std::lock_guard lock(script.Mutex);
        // Stored before the answer is sent, so the entry exists by the time the client can see any
        // of the answer.
        script.Received.push_back(std::move(bytes));
        script.Changed.notify_all();
    }
    co_await net::async_write(socket, net::buffer(answer));
    errorCode ignored;
    // Ends the sending side after the answer, so the peer reads all of it and then the end of the
    // stream. Errors are ignored because the test judges the exchange by what the client received.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// A head as the upstream received it: the request line, the Host line, the other
// field lines grouped by name (as written) with each name's values in order, and
// the bytes after the empty line.
struct receivedHead {
    // The first two lines are kept whole, which lets the test check their exact spelling and that
    // Host comes directly after the request line.
    std::string RequestLine;
    std::string HostLine;
    // Keys are case-sensitive, so a changed spelling of a name shows. The order between different
    // names is lost, while repeated fields keep theirs.
    std::map<std::string, std::vector<std::string>> Fields;
    std::string Behind;
    bool Complete = false;  // the empty line was there and every line had ": "
};

receivedHead splitHead(std::string_view bytes) {
    // Stays incomplete and empty when the bytes contain no empty line.
    receivedHead head;
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return head;
    }
    head.Behind = bytes.substr(end + 4);
    // Keeps the line break of the last field line, so every line ends in "\r\n" and the search in
    // the loop cannot fail. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the end is at 23 and 25 bytes
    // are kept: the lines are 14 and 7 long, and then nothing is left.
    std::string_view lines = bytes.substr(0, end + 2);
    head.Complete = true;
    for (std::size_t i = 0; !lines.empty(); ++i) {
        auto eol = lines.find("\r\n");
        std::string_view line = lines.substr(0, eol);
        lines.remove_prefix(eol + 2);
        if (i == 0) {
            head.RequestLine = line;
        } else if (i == 1) {
            // Whatever stands second is taken as the Host line; if it is another field, the
            // comparison in the test fails.
            head.HostLine = line;
        } else if (auto colon = line.find(": "); colon != std::string_view::npos) {
            head.Fields[std::string(line.substr(0, colon))].emplace_back(line.substr(colon + 2));
        } else {
            // Parsing goes on after a bad line, so the other fields can still be compared.
            head.Complete = false;
        }
    }
    return head;
}

TEST(handleUpgrade, sendsTheHeadAndReadAheadBytesUpstreamAndRelaysTheAnswerRaw) {
    // Declared before the upstream, whose coroutines hold a reference to it, and so destroyed
    // after it.
    rawScript script;
    testUpstream upstream(rawUpstreamHandler([&script](tcpSocket socket) {
        return readHeadThenAnswer(std::move(socket), script);
    }));
    ASSERT_NE(upstream.port(), 0);
    proxyProcess proxy(optionsFor({upstream.port()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    const std::string port = std::to_string(upstream.port());
    const std::string publicHost = portHost(upstream.port());
    using fieldMap = std::map<std::string, std::vector<std::string>>;

    // `host`, `head`, `behind`, `method`, `target` and `version` make up what the client sends;
    // `fields` is what the upstream must receive and `answer` what must come back. `host`,
    // `method` and `target` are also expected in the record.
    struct Case {
        std::string name = {};
        std::string host = {};  // the Host field as sent
        std::string head = {};  // the request head after its Host line
        std::string behind = {};
        std::string method = {};
        std::string target = {};
        std::string version = "1.1";
        fieldMap fields = {};
        std::string answer = {};
    };
    const Case cases[] = {
        {.name = "websocket handshake refused with a body, client bytes behind the head",
         .host = publicHost,
         .head = "upgrade: websocket\r\n"
                 "connection: Upgrade\r\n"
                 "sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Protocol: chat\r\n"
                 "Origin: http://" + publicHost + "\r\n"
                 "sec-websocket-protocol: superchat\r\n"
                 "Cookie: a=1\r\n"
                 "Cookie: b=2\r\n"
                 "X-Forwarded-For: 10.9.8.7\r\n"
                 "X-Forwarded-Proto: http\r\n"
                 "x-forwarded-host: elsewhere.example\r\n"
                 "\r\n",
         .behind = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58",  // a masked "Hello" frame
         .method = "GET",
         .target = "/chat/room%201?user=a%20b&x=1",
         .fields = {{"Upgrade", {"websocket"}},
                    {"Connection", {"Upgrade"}},
                    {"Sec-Websocket-Key", {"dGhlIHNhbXBsZSBub25jZQ=="}},
                    {"Sec-Websocket-Version", {"13"}},
                    {"Sec-Websocket-Protocol", {"chat", "superchat"}},
                    {"Origin", {"http://" + publicHost}},
                    {"Cookie", {"a=1", "b=2"}},
                    {"X-Forwarded-For", {"127.0.0.1"}},
                    {"X-Forwarded-Proto", {"https"}},
                    {"X-Forwarded-Host", {publicHost}}},
         .answer = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nno socket\n"},
        {.name = "HTTP/1.0 and a Host spelt unusually; the 101 and a frame come back",
         .host = "P" + port + ".LocalHost.",
         .head = "Connection: keep-alive, Upgrade\r\n"
                 "Upgrade: websocket\r\n"
                 "Sec-WebSocket-Key: x3JJHMbDL1EzLkh9GBhXDw==\r\n"
                 "Sec-WebSocket-Version: 13\r\n"
                 "\r\n",
         .method = "GET",
         .target = "/?",
         .version = "1.0",
         .fields = {{"Connection", {"keep-alive, Upgrade"}},
                    {"Upgrade", {"websocket"}},
                    {"Sec-Websocket-Key", {"x3JJHMbDL1EzLkh9GBhXDw=="}},
                    {"Sec-Websocket-Version", {"13"}},
                    {"X-Forwarded-For", {"127.0.0.1"}},
                    {"X-Forwarded-Proto", {"https"}},
                    {"X-Forwarded-Host", {"P" + port + ".LocalHost."}}},
         .answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: HSmrc0sMlYUkAGmm5OPpG2HaGWk=\r\n\r\n\x81\x05hello"},
        {.name = "another protocol and method; the body passes behind the head; 200 with a body back",
         .host = publicHost,
         .head = "Connection: Upgrade, HTTP2-Settings\r\n"
                 "Upgrade: h2c\r\n"
                 "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n"
                 "Content-Length: 4\r\n"
                 "\r\n",
         .behind = "ping",
         .method = "POST",
         .target = "/rpc",
         .fields = {{"Connection", {"Upgrade, HTTP2-Settings"}},
                    {"Upgrade", {"h2c"}},
                    {"Http2-Settings", {"AAMAAABkAARAAAAAAAIAAAAA"}},
                    {"Content-Length", {"4"}},
                    {"X-Forwarded-For", {"127.0.0.1"}},
                    {"X-Forwarded-Proto", {"https"}},
                    {"X-Forwarded-Host", {publicHost}}},
         .answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Set before the request goes out, because the coroutine copies both values as soon as
            // its connection starts.
            std::lock_guard lock(script.Mutex);
            script.Behind = c.behind.size();
            script.Answer = c.answer;
        }
        // The request line goes upstream as the client wrote it: these targets are
        // their own request URI.
        std::string requestLine = c.method + " " + c.target + " HTTP/" + c.version;
        // `head` already ends with the empty line, so the bytes behind can be appended directly.
        std::string request = requestLine + "\r\nHost: " + c.host + "\r\n" + c.head;
        // Head and bytes behind it go out in one write, so the proxy has read them
        // together before it takes the connection over.
        auto reply = rawExchange(proxy.host(), proxy.port(), request + c.behind);
        ASSERT_TRUE(reply) << reply.error().text;
        // Compared byte for byte, whether the status is 404, 101 or 200: the proxy must not
        // reformat the answer or act on its status.
        EXPECT_EQ(reply.value().Bytes, c.answer);
        // The upstream closes after its answer, and that end has to reach the client as a close,
        // not as a read that runs out of time.
        EXPECT_TRUE(reply.value().Closed);
        EXPECT_FALSE(reply.value().TimedOut);

        std::string received;
        {
            std::unique_lock lock(script.Mutex);
            // Entries of earlier cases stay in the list, so the wait is for a total: the third
            // case has index 2 and wants 3.
            std::size_t want = static_cast<std::size_t>(&c - cases) + 1;
            ASSERT_TRUE(script.Changed.wait_for(lock, 5s, [&] { return script.Received.size() >= want; }));
            received = script.Received.back();
        }
        auto head = splitHead(received);
        EXPECT_TRUE(head.Complete) << received;
        EXPECT_EQ(head.RequestLine, requestLine);
        // The upstream gets its own address as Host; the name the client used survives in
        // X-Forwarded-Host and in the record.
        EXPECT_EQ(head.HostLine, "Host: 127.0.0.1:" + port);
        EXPECT_EQ(head.Fields, c.fields) << received;
        EXPECT_EQ(head.Behind, c.behind);

        auto record = takeRecord(proxy);
        ASSERT_TRUE(record) << record.error().text;
        // The record is the same whatever the upstream answered, so the refused handshake and the
        // h2c request are expected as websocket_upgrade too.
        expectUpgradeRecord(record.value(), c.host, c.method, c.target, upstream.port());
    }
}

// ---------------------------------------------------------------------------
// Answers the proxy gives itself, before any connection is taken over.

TEST(handleUpgrade, answersRejectedHostsAndUnreachableUpstreamsWithRecords) {
    auto dead = freeLoopbackPort();  // nothing listens there
    ASSERT_TRUE(dead) << dead.error().text;
    const std::string deadPort = std::to_string(dead.value());
    // The dead port is an allowed one, so the last case passes the host checks and fails only at
    // the connection.
    proxyProcess proxy(optionsFor({dead.value()}));
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    struct Case {
        std::string name = {};
        std::string host = {};
        unsigned status = {};
        std::string body = {};  // exact; empty: checked against the record's error
        std::string event = {};
        std::string level = {};
        std::string message = {};
        // A rejected host is recorded in lower case and without its final dot, "P3001.LocalHost."
        // as "p3001.localhost", while the failed connection records the host as sent.
        std::string recordHost = {};
        bool target = false;  // targetHost and targetPort in the record
    };
    const Case cases[] = {
        {.name = "port not allowed",
         .host = "P3001.LocalHost.",
         .status = 400,
         .body = "port 3001 is not in DEV_PROXY_ALLOWED_PORTS\n",
         .event = "request_rejected",
         .level = "warning",
         .message = "websocket request rejected",
         .recordHost = "p3001.localhost"},
        {.name = "wrong suffix",
         .host = deadPort + ".Example.COM",
         .status = 400,
         .body = "host must end with .localhost\n",
         .event = "request_rejected",
         .level = "warning",
         .message = "websocket request rejected",
         .recordHost = deadPort + ".example.com"},
        {.name = "nothing listens",
         .host = deadPort + ".LocalHost",
         .status = 502,
         .event = "upstream_error",
         .level = "error",
         .message = "upstream websocket connection failed",
         .recordHost = deadPort + ".LocalHost",
         .target = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = makeRequest(http::verb::get, "/ws?room=1", c.host);
        // These four fields make the request a full websocket handshake, so it takes the upgrade
        // path and not the one for plain requests.
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        request.set(http::field::sec_websocket_version, "13");
        // An ordinary HTTP client is enough, since the proxy answers with a normal response and no
        // tunnel begins.
        auto got = httpCall(proxy.host(), proxy.port(), request);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), c.status);

        auto record = takeRecord(proxy);
        ASSERT_TRUE(record) << record.error().text;
        const auto& o = record.value();
        SCOPED_TRACE(boost::json::serialize(o));
        EXPECT_EQ(logKeyOrderError(o), std::nullopt);
        EXPECT_EQ(stringAt(o, "event"), c.event);
        EXPECT_EQ(stringAt(o, "level"), c.level);
        EXPECT_EQ(stringAt(o, "message"), c.message);
        EXPECT_EQ(stringAt(o, "host"), c.recordHost);
        EXPECT_EQ(stringAt(o, "method"), "GET");
        EXPECT_EQ(stringAt(o, "path"), "/ws?room=1");
        EXPECT_EQ(o.contains("status") ? o.at("status") : boost::json::value{}, boost::json::value(c.status));
        std::string error = stringAt(o, "error");
        // The reason for a failed connection is not fixed here, so the body is built from the
        // record's error, which must not be empty. For the rejections the text is known, and the
        // record holds it without the body's final newline.
        if (c.body.empty()) {
            EXPECT_NE(error, "");
            EXPECT_EQ(got.value().body(), "upstream error: " + error + "\n");
        } else {
            EXPECT_EQ(got.value().body(), c.body);
            EXPECT_EQ(error + "\n", c.body);
        }
        if (c.target) {
            EXPECT_EQ(stringAt(o, "targetHost"), "127.0.0.1");
            EXPECT_EQ(o.contains("targetPort") ? o.at("targetPort") : boost::json::value{},
                      boost::json::value(dead.value()));
        } else {
            // A rejected request never gets a target, so the record must not name one.
            EXPECT_FALSE(o.contains("targetHost"));
            EXPECT_FALSE(o.contains("targetPort"));
        }
    }
    EXPECT_TRUE(proxy.running());
}

// ---------------------------------------------------------------------------
// Many tunnels at once.

// The tunnels of one run, all on one io_context and thread: each opens, reads the
// greeting, has one message echoed, waits for the release and closes.
struct tunnelFleet {
    // The counters need no lock, since the coroutines and the test body share one thread. Before
    // the release a tunnel adds to either `Echoed` or `Failures`; after it, to either `Closed` or
    // `Failures`. The test waits on these sums.
    tcp::endpoint Proxy = {};
    std::string HostField = {};
    steadyTimer Release;  // cancelled to let every waiting tunnel close
    std::size_t Echoed = 0;
    std::size_t Closed = 0;
    std::vector<std::string> Failures = {};
};

task<void> fleetTunnel(tunnelFleet& fleet, std::size_t i) {
    // Takes the coroutine's own executor, which keeps all work of the stream on the fleet's
    // io_context.
    websocketStream ws(co_await net::this_coro::executor);
    // Only notes the failure; the caller has to co_return itself. The ASSERT macros are no use
    // here, because they contain a plain return, which a coroutine does not allow.
    auto fail = [&](std::string_view what, std::string_view why) {
        fleet.Failures.push_back("tunnel " + std::to_string(i) + ": " + std::string(what) + ": " + std::string(why));
    };
    if (auto [ec] = co_await ws.next_layer().async_connect(fleet.Proxy); ec) {
        fail("connect", ec.message());
        co_return;
    }
    std::string target = "/fleet/" + std::to_string(i);
    // The connection goes to the proxy, and the Host field tells it which upstream port is meant.
    if (auto [ec] = co_await ws.async_handshake(fleet.HostField, target); ec) {
        fail("handshake", ec.message());
        co_return;
    }
    beast::flat_buffer buffer;
    // The greeting is two messages, first the target and then the fixed bytes. The number in the
    // target also shows that no tunnel gets another's data.
    for (std::string_view expected : {std::string_view(target), websocketUpstream::greetingBytes}) {
        if (auto [ec, n] = co_await ws.async_read(buffer); ec) {
            fail("read greeting", ec.message());
            co_return;
        }
        if (beast::buffers_to_string(buffer.data()) != expected) {
            fail("greeting differs", beast::buffers_to_string(buffer.data()));
            co_return;
        }
        // `async_read` appends to the buffer, so without this the next comparison would see both
        // messages joined.
        buffer.consume(buffer.size());
    }
    std::string message = "tunnel " + std::to_string(i);
    ws.text(true);
    // The buffer only refers to `message`, which lives in the coroutine's frame until the write is
    // done.
    if (auto [ec, n] = co_await ws.async_write(net::buffer(message)); ec) {
        fail("write", ec.message());
        co_return;
    }
    if (auto [ec, n] = co_await ws.async_read(buffer); ec) {
        fail("read echo", ec.message());
        co_return;
    }
    if (beast::buffers_to_string(buffer.data()) != message) {
        fail("echo differs", beast::buffers_to_string(buffer.data()));
        co_return;
    }
    // Nothing suspends between this count and the start of the wait, so a tunnel counted here is
    // already waiting when the test body next looks. That matters because a cancel wakes only the
    // waits already pending.
    ++fleet.Echoed;
    co_await fleet.Release.async_wait();  // ends with operation_aborted at the release
    if (auto [ec] = co_await ws.async_close(websocket::close_code::normal); ec) {
        fail("close", ec.message());
        co_return;
    }
    ++fleet.Closed;
}

// Runs `io` until `done` holds, the deadline passes or it runs out of work;
// returns whether `done` holds.
bool runUntil(net::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    // One fixed end for the whole run, so a steady flow of handlers cannot push the deadline back.
    auto until = std::chrono::steady_clock::now() + deadline;
    // `done` is called again before each handler, so it may also do work of its own, as the health
    // probes below do.
    while (!done()) {
        // Zero means either that the time is up or that no work is left; `done` is asked once more
        // because it alone decides the result.
        if (io.run_one_until(until) == 0) {
            return done();
        }
    }
    return true;
}

TEST(handleUpgrade, carriesAThousandConcurrentTunnelsWhileServingPlainRequests) {
    // The limit asked for is 2 * 1000 + 256 = 2256: two sockets for each tunnel and some room for
    // other descriptors. It has to be raised before the proxy starts, because the child takes over
    // the limits of that moment.
    constexpr std::size_t tunnels = 1000;
    // Each tunnel holds a client and an upstream socket here and two in the proxy.
    ASSERT_TRUE(raiseDescriptorLimit(2 * tunnels + 256))
        << "the descriptor limit (ulimit -n) is too low for " << tunnels << " tunnels";
    websocketUpstream upstream;
    ASSERT_NE(upstream.port(), 0);
    // Two event-loop threads, so that tunnels and requests run on both at once
    // (the ThreadSanitizer run of scripts/test.sh relies on it).
    proxyOptions options = optionsFor({upstream.port()});
    options.Env.emplace_back("DEV_PROXY_WORKERS", "2");
    proxyProcess proxy(options);
    ASSERT_TRUE(proxy.ready()) << proxy.failure();

    net::io_context io;
    // Every coroutine keeps a reference to this object. The release timer is set to the latest
    // possible time, so in practice only a cancel ends the waits.
    tunnelFleet fleet{.Proxy = tcp::endpoint(net::ip::make_address_v4("127.0.0.1"),
                                             static_cast<unsigned short>(proxy.port())),
                      .HostField = portHost(upstream.port()),
                      .Release = steadyTimer(io, steadyTimer::time_point::max())};
    // This only queues the coroutines; they advance while `runUntil` runs `io`.
    for (std::size_t i = 0; i < tunnels; ++i) {
        net::co_spawn(io, fleetTunnel(fleet, i), failOnException);
    }
    // Plain requests go on being answered while the tunnels open: one between
    // every few steps of the fleet.
    std::size_t probed = 0;
    std::vector<std::string> unanswered;
    bool opened = runUntil(
        io,
        [&] {
            // Failures count as settled, so a broken tunnel ends the wait at once and is reported
            // by name instead of using up the deadline.
            std::size_t settled = fleet.Echoed + fleet.Failures.size();
            // Probes at 0 settled tunnels, then at 100, 200 and so on: at 0, 0 >= 0 holds and
            // `probed` becomes 1, so the next is due when settled / 100 reaches 1.
            if (settled / 100 >= probed) {
                ++probed;
                // This call blocks the thread that runs the fleet, so the proxy has to answer
                // while the tunnels are at whatever stage they had reached.
                auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, healthPath, "x"));
                if (!got || got.value().result_int() != 200) {
                    unanswered.push_back(got ? std::to_string(got.value().result_int()) : got.error().text);
                }
            }
            return settled >= tunnels;
        },
        60s);
    ASSERT_TRUE(opened) << fleet.Echoed << " tunnels echoed before the deadline";
    // Must hold before the release: the later wait adds `Failures` to `Closed`, and old failures
    // would make it end too early.
    ASSERT_EQ(fleet.Failures, std::vector<std::string>{});
    // The probe at 1000 settled tunnels brings the count to 11, so the 10 required here leaves
    // room for one.
    EXPECT_GE(probed, tunnels / 100);
    EXPECT_EQ(unanswered, std::vector<std::string>{});

    // Every tunnel is open and idle now: the proxy still answers plain requests,
    // many at once, and logged each tunnel once.
    std::vector<httpRequest> health(50, makeRequest(http::verb::get, healthPath, "x"));
    for (const auto& got : concurrentCalls(proxy.host(), proxy.port(), health, 10s)) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value().result_int(), 200u);
    }
    auto records = proxy.nextLines(tunnels, 10s);
    ASSERT_EQ(records.size(), tunnels);
    for (const auto& line : records) {
        // Every one of these lines must be an upgrade record, so a record of a health request
        // among them would fail the test.
        ASSERT_NE(line.find(R"("event":"websocket_upgrade")"), std::string::npos) << line;
    }
    // No tunnel may have ended while it sat idle.
    EXPECT_EQ(upstream.endings(), std::vector<std::string>{});

    // A closing handshake completes only once the proxy has closed the client's
    // connection, after the upstream ended its side.
    fleet.Release.cancel();
    // The cancelled waits complete only when `io` runs again, so the closing handshakes take place
    // inside this call.
    bool closed = runUntil(io, [&] { return fleet.Closed + fleet.Failures.size() >= tunnels; }, 60s);
    EXPECT_TRUE(closed) << fleet.Closed << " tunnels closed before the deadline";
    EXPECT_EQ(fleet.Failures, std::vector<std::string>{});
    ASSERT_TRUE(upstream.waitForEndings(tunnels, 10s));
    for (const auto& how : upstream.endings()) {
        // The close carried a code but no reason, so nothing follows the space.
        ASSERT_EQ(how, "close 1000 ");
    }
    EXPECT_EQ(upstream.echoed(), tunnels);
    auto after = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, healthPath, "x"));
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after.value().result_int(), 200u);
}

}  // namespace
}  // namespace pellix
