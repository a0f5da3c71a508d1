// The request body reader on the server's end of a real loopback connection, a
// raw client on the other sending a head and a body and recording every byte it
// receives: the body read in pieces, relayed to a third socket or drained, the
// "100 Continue" a waiting client gets, and a client that stops mid-body.
#include "http/sides/request_body_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>

#include "http/relay/relay_buffers.hpp"
#include "http/wire/http_texts.hpp"
#include "tests/http/exchange_setup.hpp"
#include "tests/support/byte_pattern.hpp"
#include "tests/support/fail_on_exception.hpp"
#include "tests/support/socket_pair.hpp"

namespace pellix {
namespace {

// What the server's end does with the body: read() it to the end, relayTo() the
// third socket, drain() it, or read() one piece and relay the rest.
enum class use { read, relay, drain, readThenRelay };

// A request as the client sends it, what the server's end does with its body,
// and what comes of it.
struct bodyCase {
    std::string_view name;
    std::string head;
    std::string withHead = {};  // body bytes in the same write as the head
    std::string later = {};     // body bytes sent once the head is parsed
    bool waitsForContinue = false;  // `later` goes only after "100 Continue" arrived
    bool clientEnds = false;        // the client ends its stream after `later`
    bool targetGone = false;        // the socket relayed to is reset before the relay
    use how = use::read;
    std::size_t room = 4096;  // of each read()
    // Before the body is touched.
    bool chunked = false;
    std::optional<std::uint64_t> length = {};
    std::optional<std::uint64_t> unreadLength = {};
    bool doneAtOnce = false;
    // After.
    std::string body = {};  // read, then what arrived at the socket relayed to
    bool cutShort = false;  // read() or relayTo() ended with an error
    bool drained = false;
    bool done = false;
    bool failed = false;
    bool started = true;
    bool closeAfter = false;
    std::string continued = {};  // what the client received: "100 Continue" or nothing
};

struct bodyOutcome {
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> unreadLength;
    bool doneAtOnce = false;
    bool startedAtOnce = false;
    std::size_t sentBeforeAsked = 0;  // bytes the client had received when the body was first asked for
    std::string body;
    std::size_t relayed = 0;  // of `body`, the bytes that came through the relay
    errorCode error;
    bool drained = false;
    relayEnd relay;
    bool done = false;
    bool failed = false;
    bool started = false;
    bool closeAfter = false;
    std::string clientReceived;
};

bodyOutcome takeBody(const bodyCase& c) {
    net::io_context io(1);
    auto conn = connectedPair(io);  // a: the client's end, b: the server's
    conn.b.non_blocking(true);      // as the server's sockets are
    auto target = connectedPair(io);  // a: what the body is relayed to, b: records it
    exchangeState state;
    auto& parser = newExchange(state);
    requestBodyReader reader(conn.b);
    pipeCache pipes;
    relayBuffers buffers;
    bodyOutcome out;
    std::string relayed;

    auto client = [&]() -> task<void> {
        if (c.waitsForContinue) {
            out.clientReceived.resize(continueLine.size());
            co_await net::async_read(conn.a, net::buffer(out.clientReceived));
        }
        co_await net::async_write(conn.a, net::buffer(c.later));
        if (c.clientEnds) {
            conn.a.shutdown(net::ip::tcp::socket::shutdown_send);
        }
        std::string rest;
        co_await recordUntilEnd(conn.a, rest);
        out.clientReceived += rest;
    };
    auto server = [&]() -> task<void> {
        std::string first = c.head + c.withHead;
        co_await net::async_write(conn.a, net::buffer(first));
        auto ec = co_await parseFrom(conn.b, state.buffer, parser, true);
        EXPECT_FALSE(ec) << ec.message();
        reader.begin(state);
        out.chunked = reader.chunked();
        out.length = reader.length();
        out.unreadLength = reader.unreadLength();
        out.doneAtOnce = reader.done();
        out.startedAtOnce = reader.started();
        out.sentBeforeAsked = conn.a.available();
        net::co_spawn(io, client(), failOnException);
        if (c.targetGone) {
            resetConnection(target.b);
            co_await target.a.async_wait(net::socket_base::wait_read);
        }
        switch (c.how) {
        case use::read:
        case use::readThenRelay: {
            std::string room(c.room, '\0');
            for (;;) {
                auto [readErr, n] = co_await reader.read(net::buffer(room));
                out.body.append(room.data(), n);
                if (readErr || n == 0 || c.how == use::readThenRelay) {
                    out.error = readErr;
                    break;
                }
            }
            if (c.how == use::read) {
                break;
            }
            [[fallthrough]];
        }
        case use::relay:
            out.relay = co_await reader.relayTo(target.a, pipes, buffers.scratch());
            out.error = out.relay.readError ? out.relay.readError : out.relay.writeError;
            break;
        case use::drain:
            out.drained = co_await reader.drain();
            break;
        }
        out.done = reader.done();
        out.failed = reader.failed();
        out.started = reader.started();
        out.closeAfter = state.closeAfter;
        errorCode ignored;  // (the target may be reset)
        target.a.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        if (c.clientEnds) {
            // What the reader left unread, up to the client's end.
            std::string unread;
            co_await recordUntilEnd(conn.b, unread);
        }
        conn.b.shutdown(net::ip::tcp::socket::shutdown_send);
    };
    net::co_spawn(io, recordUntilEnd(target.b, relayed), failOnException);
    net::co_spawn(io, server(), failOnException);
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "the exchange did not finish";
    out.relayed = relayed.size();
    out.body += relayed;
    return out;
}

std::string post(std::string_view fields, std::string_view version = "HTTP/1.1") {
    return "POST /upload " + std::string(version) + "\r\nHost: app.test\r\n" + std::string(fields) + "\r\n";
}

TEST(requestBodyReader, takesTheBodyAsFramedAndAnswersExpectOnce) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: splice into a reset socket raises it
    const std::string big = patternText(1 << 20);
    const std::string overDrainLimit = patternText(300 * 1024);
    const std::string chunkedHello = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    const std::string cont(continueLine);
    const bodyCase cases[] = {
        // read(): piece by piece to the body's end.
        {.name = "read, a length, all sent with the head",
         .head = post("Content-Length: 11\r\n"), .withHead = "hello world",
         .length = 11, .body = "hello world", .done = true},
        {.name = "read, a length, in pieces smaller than the body",
         .head = post("Content-Length: 11\r\n"), .withHead = "hello", .later = " world", .room = 3,
         .length = 11, .body = "hello world", .done = true},
        {.name = "read, a length, sent after the head",
         .head = post("Content-Length: 11\r\n"), .later = "hello world",
         .length = 11, .unreadLength = 11, .body = "hello world", .done = true},
        {.name = "read, a body larger than any read",
         .head = post("Content-Length: 1048576\r\n"), .later = big,
         .length = 1 << 20, .unreadLength = 1 << 20, .body = big, .done = true},
        {.name = "read, chunked, split across the head's write and later",
         .head = post("Transfer-Encoding: chunked\r\n"), .withHead = chunkedHello.substr(0, 9),
         .later = chunkedHello.substr(9), .chunked = true, .body = "hello world", .done = true},
        {.name = "read, no body",
         .head = post(""), .doneAtOnce = true, .done = true},
        {.name = "read, no body though a client would wait for 100: none sent",
         .head = post("Expect: 100-continue\r\n"), .doneAtOnce = true, .done = true},

        // "100 Continue", once, only when the body is asked for.
        {.name = "Expect on HTTP/1.1, a length",
         .head = post("Content-Length: 11\r\nExpect: 100-continue\r\n"), .later = "hello world",
         .waitsForContinue = true, .room = 4, .length = 11, .unreadLength = 11, .body = "hello world", .done = true,
         .continued = cont},
        {.name = "Expect on HTTP/1.1, chunked, in pieces",
         .head = post("Transfer-Encoding: chunked\r\nExpect: 100-Continue\r\n"), .later = chunkedHello,
         .waitsForContinue = true, .room = 2, .chunked = true, .body = "hello world", .done = true,
         .continued = cont},
        {.name = "Expect on HTTP/1.0: never a 1xx",
         .head = post("Content-Length: 11\r\nExpect: 100-continue\r\n", "HTTP/1.0"), .later = "hello world",
         .length = 11, .unreadLength = 11, .body = "hello world", .done = true},
        {.name = "Expect, relayed",
         .head = post("Content-Length: 11\r\nExpect: 100-continue\r\n"), .later = "hello world",
         .waitsForContinue = true, .how = use::relay, .length = 11, .unreadLength = 11, .body = "hello world",
         .done = true, .continued = cont},
        {.name = "Expect, drained: the body nobody wants is not asked for",
         .head = post("Content-Length: 11\r\nExpect: 100-continue\r\n"), .later = "hello world",
         .how = use::drain, .length = 11, .unreadLength = 11, .drained = true, .done = true},

        // relayTo(): the rest straight from the socket, when none of it was read ahead.
        {.name = "relay, a length",
         .head = post("Content-Length: 1048576\r\n"), .later = big, .how = use::relay,
         .length = 1 << 20, .unreadLength = 1 << 20, .body = big, .done = true},
        {.name = "relay, the rest after a piece read ahead with the head",
         .head = post("Content-Length: 11\r\n"), .withHead = "hello", .later = " world", .how = use::readThenRelay,
         .length = 11, .body = "hello world", .done = true},
        {.name = "relay, part of the body read ahead with the head: nothing moves",
         .head = post("Content-Length: 11\r\n"), .withHead = "hello", .later = " world", .clientEnds = true,
         .how = use::relay, .length = 11, .started = false},
        {.name = "relay, chunked: nothing moves",
         .head = post("Transfer-Encoding: chunked\r\n"), .later = chunkedHello, .clientEnds = true,
         .how = use::relay, .chunked = true, .started = false},

        // drain(): a small body read off, a large one left.
        {.name = "drain, a small body of known length",
         .head = post("Content-Length: 11\r\n"), .withHead = "hello", .later = " world",
         .how = use::drain, .length = 11, .drained = true, .done = true},
        {.name = "drain, a small chunked body",
         .head = post("Transfer-Encoding: chunked\r\n"), .later = chunkedHello,
         .how = use::drain, .chunked = true, .drained = true, .done = true},
        {.name = "drain, a body past what is worth reading off",
         .head = post("Content-Length: 307200\r\n"), .later = overDrainLimit, .clientEnds = true,
         .how = use::drain, .length = 300 * 1024, .unreadLength = 300 * 1024},

        // The client stops mid-body.
        {.name = "cut short, read of a length",
         .head = post("Content-Length: 100\r\n"), .withHead = "hello", .later = " world", .clientEnds = true,
         .length = 100, .body = "hello world", .cutShort = true, .failed = true},
        {.name = "cut short, read mid-chunk",
         .head = post("Transfer-Encoding: chunked\r\n"), .later = "5\r\nhello\r\n6\r\n wo", .clientEnds = true,
         .chunked = true, .body = "hello wo", .cutShort = true, .failed = true},
        {.name = "cut short, relay",
         .head = post("Content-Length: 100\r\n"), .later = "hello world", .clientEnds = true, .how = use::relay,
         .length = 100, .unreadLength = 100, .body = "hello world", .cutShort = true, .failed = true},
        {.name = "cut short, relay to a socket reset: the rest left unread, the connection to close",
         .head = post("Content-Length: 11\r\n"), .later = "hello world", .clientEnds = true, .targetGone = true,
         .how = use::relay, .length = 11, .unreadLength = 11, .cutShort = true, .closeAfter = true},
        {.name = "cut short, drain",
         .head = post("Content-Length: 100\r\n"), .later = "hello world", .clientEnds = true, .how = use::drain,
         .length = 100, .unreadLength = 100, .failed = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = takeBody(c);
        EXPECT_EQ(got.chunked, c.chunked);
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.unreadLength, c.unreadLength);
        EXPECT_EQ(got.doneAtOnce, c.doneAtOnce);
        EXPECT_FALSE(got.startedAtOnce);
        EXPECT_EQ(got.sentBeforeAsked, 0u) << "sent before the body was asked for";
        if (c.body.size() > 1024) {
            EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes of " << c.body.size();
        } else {
            EXPECT_EQ(got.body, c.body);
        }
        EXPECT_EQ(bool(got.error), c.cutShort) << got.error.message();
        EXPECT_EQ(got.relay.moved, got.relayed);
        EXPECT_EQ(got.drained, c.drained);
        EXPECT_EQ(got.done, c.done);
        EXPECT_EQ(got.failed, c.failed);
        EXPECT_EQ(got.started, c.started);
        EXPECT_EQ(got.closeAfter, c.closeAfter);
        EXPECT_EQ(got.clientReceived, c.continued);
    }
}

}  // namespace
}  // namespace pellix
