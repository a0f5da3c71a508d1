// Bodies and tunnel bytes through the running proxy in every shape that matters
// to a relay that moves them in the kernel: bytes read ahead with a head, a body
// split across its head, a peer that stops reading for a while, a peer that
// closes part-way, either side first. Both ends are plain blocking sockets of the
// test, so it sees every byte that crossed the proxy and when a connection ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/port_hosts.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// Bytes that differ everywhere, so a lost, doubled or swapped piece shows.
std::string pattern(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A blocking TCP socket with a receive deadline, closed when it goes.
class plainSocket {
public:
    explicit plainSocket(int fd = -1) : fd_(fd) {
        timeval tv{.tv_sec = 10, .tv_usec = 0};
        if (fd_ >= 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
    }
    plainSocket(plainSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    plainSocket& operator=(plainSocket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~plainSocket() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }
    int fd() const { return fd_; }

    static plainSocket connectTo(int port) {
        plainSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        if (::connect(s.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            s.close();
        }
        return s;
    }

    // Sends all of `bytes` in pieces of `piece` bytes with `gap` between them;
    // false when a send fails.
    bool send(std::string_view bytes, std::size_t piece = SIZE_MAX, std::chrono::milliseconds gap = 0ms) const {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), std::min(piece, bytes.size()), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
            if (gap > 0ms && !bytes.empty()) {
                std::this_thread::sleep_for(gap);
            }
        }
        return true;
    }
    // Reads until `n` bytes came, the peer closed or the deadline passed.
    std::string receive(std::size_t n) const {
        std::string out;
        char buf[64 * 1024];
        while (out.size() < n) {
            auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    // What one read gives; empty at the end of the stream or the deadline.
    std::string receiveSome() const {
        char buf[64 * 1024];
        auto got = ::recv(fd_, buf, sizeof buf, 0);
        return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
    }
    // Reads a head, up to and including its empty line, one byte at a time so
    // nothing behind it is taken.
    std::string receiveHead() const {
        std::string out;
        char c;
        while (out.size() < 64 * 1024 && !out.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) {
            out += c;
        }
        return out;
    }
    // A head and the `length` body bytes behind it.
    std::string receiveResponse(std::size_t length) const {
        auto head = receiveHead();
        return head + receive(length);
    }
    // True when the peer has closed (or reset) by the deadline: reads, discarding,
    // until the end of the stream.
    bool seesClose(std::chrono::milliseconds deadline = 5s) const {
        auto end = std::chrono::steady_clock::now() + deadline;
        char buf[64 * 1024];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) == 1) {
                auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int fd_;
};

// An upstream the test drives by hand: it accepts when told to.
class plainListener {
public:
    plainListener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t len = sizeof addr;
        ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(socket_.fd(), 16);
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    int port() const { return port_; }
    // The next connection, or a closed socket when none comes in time.
    plainSocket accept(std::chrono::milliseconds deadline = 5s) const {
        pollfd p{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
            return plainSocket{};
        }
        return plainSocket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Whether a connection waits to be accepted.
    bool pending() const {
        pollfd p{.fd = socket_.fd(), .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    plainSocket socket_;
    int port_ = 0;
};

std::string getHead(const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string okHead(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// The body of the response whose head `received` begins with, as far as it
// arrived; the head is checked to name `length`.
std::string bodyOf(const std::string& received, std::size_t length) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no head in " << received.substr(0, 200);
        return {};
    }
    EXPECT_NE(received.substr(0, end).find("Content-Length: " + std::to_string(length)), std::string::npos)
        << received.substr(0, end);
    return received.substr(end + 4);
}

void expectSameBytes(const std::string& got, const std::string& want) {
    ASSERT_EQ(got.size(), want.size());
    auto firstDifference = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_EQ(firstDifference, static_cast<std::ptrdiff_t>(want.size())) << "bytes differ from offset " << firstDifference;
}

std::int64_t statusOf(const boost::json::object& record) {
    auto* status = record.if_contains("status");
    return status && status->is_int64() ? status->as_int64() : 0;
}

struct relayFixture {
    plainListener upstream;
    proxyProcess proxy{optionsFor({upstream.port()})};
    std::string host = portHost(upstream.port());
};

// ---------------------------------------------------------------------------
// Response bodies: the upstream writes, the client reads.

TEST(relay, responseBodiesArriveWholeAndInOrder) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();

    struct Case {
        std::string name = {};
        std::size_t length = 0;
        std::size_t withHead = 0;  // body bytes in the same write as the head
        std::size_t piece = SIZE_MAX;  // then the rest in pieces this big
        std::chrono::milliseconds gap = 0ms;
        std::chrono::milliseconds clientWaits = 0ms;  // before the client reads at all
    };
    const Case cases[] = {
        {.name = "the whole body behind the head", .length = 2 << 20, .withHead = 2 << 20},
        {.name = "a few bytes with the head, the rest later in odd pieces",
         .length = 1 << 20, .withHead = 1000, .piece = 77777, .gap = 5ms},
        {.name = "the head alone, then the body", .length = 3 << 20},
        {.name = "a client that stops reading for a while", .length = 8 << 20, .withHead = 100,
         .clientWaits = 300ms},
        {.name = "one byte", .length = 1},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = pattern(c.length, seed++);
        auto client = plainSocket::connectTo(f.proxy.port());
        ASSERT_TRUE(client.send(getHead(f.host, "/download")));
        auto up = f.upstream.accept();
        ASSERT_GE(up.fd(), 0);
        EXPECT_TRUE(up.receiveHead().starts_with("GET /download HTTP/1.1\r\n"));
        auto sent = std::async(std::launch::async, [&] {
            std::size_t first = std::min(c.withHead, c.length);
            return up.send(okHead(c.length) + body.substr(0, first)) &&
                   up.send(std::string_view(body).substr(first), c.piece, c.gap);
        });
        std::this_thread::sleep_for(c.clientWaits);
        auto head = client.receiveHead();
        auto got = client.receive(c.length);
        EXPECT_TRUE(sent.get());
        EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length)), std::string::npos) << head;
        expectSameBytes(got, body);
        auto record = takeRecord(f.proxy);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(stringAt(record.value(), "event"), "request");
        EXPECT_EQ(statusOf(record.value()), 200);
    }
}

TEST(relay, aKeepAliveUpstreamServesTheNextRequestAfterARelayedBody) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    auto client = plainSocket::connectTo(f.proxy.port());
    plainSocket up;
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto body = pattern(1 << 20, 100 + i);
        ASSERT_TRUE(client.send(getHead(f.host, "/" + std::to_string(i))));
        if (i == 0) {
            up = f.upstream.accept();
            ASSERT_GE(up.fd(), 0);
        }
        EXPECT_TRUE(up.receiveHead().starts_with("GET /" + std::to_string(i) + " HTTP/1.1\r\n"));
        auto sent = std::async(std::launch::async, [&] { return up.send(okHead(body.size())) && up.send(body); });
        client.receiveHead();
        expectSameBytes(client.receive(body.size()), body);
        EXPECT_TRUE(sent.get());
        nextRecord(f.proxy);
    }
    EXPECT_FALSE(f.upstream.pending()) << "the upstream connection was not reused";
}

TEST(relay, aBodyTheUpstreamEndsByClosingArrivesWhole) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    // An HTTP/1.0 client takes it delimited the same way; one of HTTP/1.1 in chunks.
    for (std::string version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        auto body = pattern(3 << 20, 11);
        auto client = plainSocket::connectTo(f.proxy.port());
        ASSERT_TRUE(client.send("GET /stream HTTP/" + version + "\r\nHost: " + f.host + "\r\n\r\n"));
        auto up = f.upstream.accept();
        up.receiveHead();
        auto sent = std::async(std::launch::async, [&] {
            bool ok = up.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body.substr(0, 500)) &&
                      up.send(std::string_view(body).substr(500), 100000, 1ms);
            up.close();
            return ok;
        });
        auto head = client.receiveHead();
        if (version == "1.0") {
            EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
            expectSameBytes(client.receive(2 * body.size()), body);
            EXPECT_TRUE(client.seesClose());
        } else {
            EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
            std::string got;
            while (!got.ends_with("\r\n0\r\n\r\n")) {
                auto more = client.receiveSome();
                if (more.empty()) {
                    break;
                }
                got += more;
            }
            EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n"));
        }
        EXPECT_TRUE(sent.get());
        auto record = takeRecord(f.proxy);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(statusOf(record.value()), 200);
    }
}

TEST(relay, anUpstreamThatClosesMidBodyEndsTheClientsConnectionEarly) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    for (std::size_t withHead : {std::size_t{0}, std::size_t{300 * 1024}}) {
        SCOPED_TRACE(withHead);
        auto body = pattern(300 * 1024, 7);
        auto client = plainSocket::connectTo(f.proxy.port());
        ASSERT_TRUE(client.send(getHead(f.host, "/cut")));
        auto up = f.upstream.accept();
        up.receiveHead();
        // A megabyte promised, 300 KiB given.
        ASSERT_TRUE(up.send(okHead(1 << 20) + body.substr(0, withHead)));
        ASSERT_TRUE(up.send(std::string_view(body).substr(withHead)));
        up.close();
        auto got = client.receive(2 << 20);
        expectSameBytes(bodyOf(got, 1 << 20), body);
        EXPECT_TRUE(client.seesClose());
        auto record = takeRecord(f.proxy);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(stringAt(record.value(), "event"), "request");
        EXPECT_EQ(statusOf(record.value()), 200);
    }
}

// ---------------------------------------------------------------------------
// Request bodies: the client writes, the upstream reads.

TEST(relay, requestBodiesArriveWholeAndInOrder) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();

    struct Case {
        std::string name = {};
        std::size_t length = 0;
        std::size_t withHead = 0;
        std::size_t piece = SIZE_MAX;
        std::chrono::milliseconds gap = 0ms;
        bool expectContinue = false;
        std::chrono::milliseconds upstreamWaits = 0ms;  // before it reads the body
    };
    const Case cases[] = {
        {.name = "the whole body behind the head", .length = 2 << 20, .withHead = 2 << 20},
        {.name = "part with the head, the rest later in odd pieces",
         .length = 1 << 20, .withHead = 1000, .piece = 65537, .gap = 5ms},
        {.name = "after 100 Continue", .length = 3 << 20, .expectContinue = true},
        {.name = "an upstream that stops reading for a while", .length = 8 << 20, .upstreamWaits = 300ms},
    };
    std::uint32_t seed = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = pattern(c.length, seed++);
        std::string head = "POST /upload HTTP/1.1\r\nHost: " + f.host + "\r\nContent-Length: " +
                           std::to_string(c.length) + "\r\n" + (c.expectContinue ? "Expect: 100-continue\r\n" : "") +
                           "\r\n";
        auto client = plainSocket::connectTo(f.proxy.port());
        std::size_t first = std::min(c.withHead, c.length);
        ASSERT_TRUE(client.send(head + body.substr(0, first)));
        auto sent = std::async(std::launch::async, [&] {
            if (c.expectContinue && client.receiveHead() != "HTTP/1.1 100 Continue\r\n\r\n") {
                return false;
            }
            return client.send(std::string_view(body).substr(first), c.piece, c.gap);
        });
        auto up = f.upstream.accept();
        ASSERT_GE(up.fd(), 0);
        auto upstreamHead = up.receiveHead();
        EXPECT_NE(upstreamHead.find("Content-Length: " + std::to_string(c.length)), std::string::npos)
            << upstreamHead;
        std::this_thread::sleep_for(c.upstreamWaits);
        expectSameBytes(up.receive(c.length), body);
        EXPECT_TRUE(sent.get());
        // It closes after its answer and says so: the proxy pools a connection
        // kept alive and may send the next case's request on it before it sees
        // a close that was not announced (upstreamPool::checkAfter).
        ASSERT_TRUE(up.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
        EXPECT_EQ(bodyOf(client.receiveResponse(2), 2), "ok");
        auto record = takeRecord(f.proxy);
        ASSERT_TRUE(record) << record.error().text;
        EXPECT_EQ(statusOf(record.value()), 200);
    }
}

TEST(relay, aClientThatClosesMidUploadEndsTheUpstreamConnection) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    auto body = pattern(200 * 1024, 9);
    auto client = plainSocket::connectTo(f.proxy.port());
    ASSERT_TRUE(client.send("POST /upload HTTP/1.1\r\nHost: " + f.host + "\r\nContent-Length: 1048576\r\n\r\n"));
    ASSERT_TRUE(client.send(body));
    auto up = f.upstream.accept();
    up.receiveHead();
    expectSameBytes(up.receive(body.size()), body);
    client.close();
    EXPECT_TRUE(up.seesClose());
    auto record = takeRecord(f.proxy);
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(stringAt(record.value(), "event"), "upstream_error");
    EXPECT_EQ(statusOf(record.value()), 502);

    // The proxy goes on serving.
    auto next = plainSocket::connectTo(f.proxy.port());
    ASSERT_TRUE(next.send(getHead(f.host, "/after")));
    auto up2 = f.upstream.accept();
    up2.receiveHead();
    ASSERT_TRUE(up2.send(okHead(2) + "ok"));
    EXPECT_EQ(bodyOf(next.receiveResponse(2), 2), "ok");
}

// ---------------------------------------------------------------------------
// Tunnels: bytes both ways after the handshake.

std::string upgradeHead(const std::string& host) {
    return "GET /socket HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}
const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

struct tunnel {
    plainSocket client;
    plainSocket up;
};

// Opens a tunnel whose client sent `behindHead` with its head and whose upstream
// sent `behindAnswer` with its 101; checks both arrived right behind the heads.
tunnel openTunnel(relayFixture& f, const std::string& behindHead, const std::string& behindAnswer) {
    tunnel t;
    t.client = plainSocket::connectTo(f.proxy.port());
    EXPECT_TRUE(t.client.send(upgradeHead(f.host) + behindHead));
    t.up = f.upstream.accept();
    EXPECT_TRUE(t.up.receiveHead().starts_with("GET /socket HTTP/1.1\r\n"));
    auto behind = std::async(std::launch::async, [&] { return t.up.receive(behindHead.size()); });
    EXPECT_TRUE(t.up.send(switching + behindAnswer));
    EXPECT_EQ(t.client.receiveHead(), switching);
    expectSameBytes(t.client.receive(behindAnswer.size()), behindAnswer);
    expectSameBytes(behind.get(), behindHead);
    auto record = takeRecord(f.proxy);
    EXPECT_TRUE(record && stringAt(record.value(), "event") == "websocket_upgrade");
    return t;
}

TEST(relay, tunnelBytesArriveWholeAndInOrderBothWays) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    struct Case {
        std::string name = {};
        std::size_t behind = 0;  // bytes right behind each head
        std::size_t length = 0;  // then this many each way, at once
        std::size_t piece = SIZE_MAX;
        std::chrono::milliseconds readerWaits = 0ms;  // before either side reads
    };
    const Case cases[] = {
        {.name = "bytes behind both heads, then bulk both ways", .behind = 64 * 1024, .length = 4 << 20},
        {.name = "small messages", .behind = 1, .length = 64 * 1024, .piece = 61},
        {.name = "readers that stop for a while", .length = 8 << 20, .readerWaits = 300ms},
    };
    std::uint32_t seed = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = openTunnel(f, pattern(c.behind, seed), pattern(c.behind, seed + 1));
        auto up = pattern(c.length, seed + 2);
        auto down = pattern(c.length, seed + 3);
        seed += 4;
        auto sentUp = std::async(std::launch::async, [&] { return t.client.send(up, c.piece); });
        auto sentDown = std::async(std::launch::async, [&] { return t.up.send(down, c.piece); });
        std::this_thread::sleep_for(c.readerWaits);
        auto gotUp = std::async(std::launch::async, [&] { return t.up.receive(c.length); });
        expectSameBytes(t.client.receive(c.length), down);
        expectSameBytes(gotUp.get(), up);
        EXPECT_TRUE(sentUp.get());
        EXPECT_TRUE(sentDown.get());
    }
}

TEST(relay, aTunnelEndsForBothWhenEitherSideClosesMidTransfer) {
    relayFixture f;
    ASSERT_TRUE(f.proxy.ready()) << f.proxy.failure();
    for (bool clientFirst : {true, false}) {
        SCOPED_TRACE(clientFirst ? "client closes first" : "upstream closes first");
        auto t = openTunnel(f, "", "");
        auto& closer = clientFirst ? t.client : t.up;
        auto& other = clientFirst ? t.up : t.client;
        // The other side keeps sending while the closer's data is still on its way.
        auto last = pattern(512 * 1024, clientFirst ? 300 : 301);
        ASSERT_TRUE(closer.send(last));
        auto streaming = std::async(std::launch::async, [&] {
            auto chunk = pattern(64 * 1024, 302);
            for (int i = 0; i < 2000 && other.send(chunk); ++i) {
            }
        });
        // What the closer sent before it closed arrives whole, then the end.
        expectSameBytes(other.receive(last.size()), last);
        closer.close();
        EXPECT_TRUE(other.seesClose());
        streaming.get();
    }
}

}  // namespace
}  // namespace pellix
