// The response writer on one end of a real loopback connection, a raw client on
// the other recording every byte that crosses: what each verb sends in each
// state of the response, for GET and HEAD, HTTP/1.1 and HTTP/1.0, kept alive or
// closing.
#include "http/sides/response_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/relay/relay_buffers.hpp"
#include "tests/http/exchange_setup.hpp"
#include "tests/support/byte_pattern.hpp"
#include "tests/support/fail_on_exception.hpp"
#include "tests/support/socket_pair.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

constexpr std::string_view get11 = "GET /page HTTP/1.1\r\nHost: app.test\r\n\r\n";
constexpr std::string_view get11Close = "GET /page HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n";
constexpr std::string_view get10 = "GET /page HTTP/1.0\r\nHost: app.test\r\n\r\n";
constexpr std::string_view get10KeepAlive = "GET /page HTTP/1.0\r\nHost: app.test\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view head11 = "HEAD /page HTTP/1.1\r\nHost: app.test\r\n\r\n";
constexpr std::string_view head10 = "HEAD /page HTTP/1.0\r\nHost: app.test\r\n\r\n";

// The writer as seen from outside: the flags that hold, in this order.
std::string stateOf(const responseWriter& writer) {
    std::string out;
    auto note = [&out](bool holds, std::string_view word) {
        if (holds) {
            out += out.empty() ? "" : " ";
            out += word;
        }
    };
    note(writer.headWritten(), "headWritten");
    note(writer.passesBodyUnchanged(), "passesBodyUnchanged");
    note(writer.complete(), "complete");
    note(writer.failed(), "failed");
    return out;
}

constexpr std::string_view none = "";
constexpr std::string_view streaming = "headWritten";
constexpr std::string_view unchanged = "headWritten passesBodyUnchanged";
constexpr std::string_view complete = "headWritten complete";
constexpr std::string_view failed = "headWritten failed";

enum class verb { whole, head, body, interim, relay, reset };

// One call on the writer (or, for reset, the client resetting the connection)
// and the writer's state after it.
struct step {
    verb what;
    unsigned status = 200;
    responseFraming framing = {};
    std::string bytes = {};  // whole: the body; head: the first piece; body: the piece; relay: what the upstream sends
    bool last = false;  // head, body: the body's last piece; relay: the upstream closes after its bytes
    std::optional<std::uint64_t> length = {};  // relay: the length passed, none: up to the upstream's close
    std::string_view seen = {};
};

step whole(unsigned status, std::string body, std::string_view seen) {
    return {.what = verb::whole, .status = status, .bytes = std::move(body), .seen = seen};
}
step head(unsigned status, responseFraming framing, std::string first, bool last, std::string_view seen) {
    return {.what = verb::head, .status = status, .framing = framing, .bytes = std::move(first), .last = last,
            .seen = seen};
}
step body(std::string piece, bool last, std::string_view seen) {
    return {.what = verb::body, .bytes = std::move(piece), .last = last, .seen = seen};
}
// A 103 with one Link field, as parsed from an upstream.
step interim(std::string_view seen) { return {.what = verb::interim, .status = 103, .seen = seen}; }
step relay(std::string upstreamSends, std::optional<std::uint64_t> length, std::string_view seen) {
    return {.what = verb::relay, .bytes = std::move(upstreamSends), .length = length, .seen = seen};
}
// A relay of a length the upstream does not fill: it closes after `upstreamSends`.
step relayCutShort(std::string upstreamSends, std::uint64_t length, std::string_view seen) {
    return {.what = verb::relay, .bytes = std::move(upstreamSends), .last = true, .length = length, .seen = seen};
}
// The client resets the connection; the writer, not yet having written, stays as it was.
step reset(std::string_view seen = none) { return {.what = verb::reset, .seen = seen}; }

// Replaces the value of every Date field in `wire` with "(date)": it comes from the
// clock. (The bodies sent here hold no "\r\nDate: ".)
void normaliseDates(std::string& wire) {
    constexpr std::string_view name = "\r\nDate: ";
    for (auto at = wire.find(name); at != std::string::npos; at = wire.find(name, at + name.size())) {
        auto valueAt = at + name.size();
        auto end = wire.find("\r\n", valueAt);
        wire.replace(valueAt, end - valueAt, "(date)");
    }
}

using fieldList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

struct outcome {
    std::string wire;  // what the client received, the Date value replaced by "(date)"
    std::vector<std::string> seen;
    std::vector<errorCode> errors;
    bool closeAfter = false;
};

// Answers `request` (its head parsed into an exchange state) through a writer
// on one end of a loopback connection, with `fields` set first, running `steps`
// in order; then ends the stream so the client has received all there is.
outcome answer(std::string_view request, fieldList fields, const std::vector<step>& steps) {
    net::io_context io(1);
    auto client = connectedPair(io);  // a: the writer's end, b: the client's
    client.a.non_blocking(true);      // as the server's sockets are
    auto upstream = connectedPair(io);  // a: the upstream's end, b: what the writer relays from
    exchangeState state;
    EXPECT_FALSE(parseHeadOf(state, request));
    dateCache date;
    pipeCache pipes;
    relayBuffers buffers;
    responseWriter writer(client.a, date);
    writer.begin(state);
    for (const auto& [name, value] : fields) {
        writer.header().add(name, value);
    }
    outcome out;
    auto script = [&]() -> task<void> {
        for (const auto& s : steps) {
            errorCode ec;
            switch (s.what) {
            case verb::whole:
                ec = co_await writer.writeWhole(s.status, s.bytes);
                break;
            case verb::head:
                ec = co_await writer.writeHead(s.status, s.framing, net::buffer(s.bytes), s.last);
                break;
            case verb::body:
                ec = co_await writer.writeBody(net::buffer(s.bytes), s.last);
                break;
            case verb::interim: {
                parsedFields hints;
                hints.add(http::field::link, "link", "</app.css>; rel=preload");
                ec = co_await writer.writeInterim(s.status, hints);
                break;
            }
            case verb::relay: {
                co_await net::async_write(upstream.a, net::buffer(s.bytes));
                if (!s.length || s.last) {
                    upstream.a.shutdown(tcp::socket::shutdown_send);
                }
                auto end = co_await writer.relayBodyFrom(upstream.b, s.length, pipes, buffers.scratch());
                ec = end.writeError ? end.writeError : end.readError;
                break;
            }
            case verb::reset:
                resetConnection(client.b);
                // Once the writer's end has seen the reset, the next write fails.
                co_await client.a.async_wait(net::socket_base::wait_read);
                break;
            }
            out.errors.push_back(ec);
            out.seen.push_back(stateOf(writer));
        }
        errorCode ignored;
        client.a.shutdown(tcp::socket::shutdown_send, ignored);
    };
    net::co_spawn(io, recordUntilEnd(client.b, out.wire), failOnException);
    net::co_spawn(io, script(), failOnException);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped()) << "the answer did not finish";
    normaliseDates(out.wire);
    out.closeAfter = state.closeAfter;
    return out;
}

TEST(responseWriter, sendsExactlyTheBytesEachVerbOwesInEachState) {
    const std::string big = patternText(4 << 20);  // beyond what the socket takes at once
    const std::string joinedTooLong = patternText(3000);  // past what is copied into the head's write
    struct Case {
        std::string_view name;
        std::string_view request;
        fieldList fields;
        std::vector<step> steps;
        std::string want;
        bool closeAfter = false;
    };
    const Case cases[] = {
        // writeWhole: head and body in one, Content-Length added.
        {"whole, HTTP/1.1 kept alive", get11, {}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\n\r\nhello"},
        {"whole, HTTP/1.1 asking to close", get11Close, {}, {whole(404, "gone", complete)},
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nDate: (date)\r\nConnection: close\r\n\r\ngone", true},
        {"whole, HTTP/1.0 closes without saying so", get10, {}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\n\r\nhello", true},
        {"whole, HTTP/1.0 kept alive says so", get10KeepAlive, {}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\nConnection: keep-alive\r\n\r\nhello"},
        {"whole, a handler's own Content-Length and fields kept", get11,
         {{"Content-Type", "text/plain"}, {"Content-Length", "5"}}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nDate: (date)\r\n\r\nhello"},
        {"whole, a handler's Connection: close honoured", get11, {{"Connection", "close"}},
         {whole(200, "", complete)}, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: (date)\r\n\r\n",
         true},
        {"whole, a body larger than the socket takes at once", get11, {}, {whole(200, big, complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\nDate: (date)\r\n\r\n" + big},

        // HEAD: the head a GET would get, no content whatever the verb is handed,
        // complete with the head.
        {"HEAD, whole: the GET's Content-Length, no body", head11, {}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\n\r\n"},
        {"HEAD, whole on HTTP/1.0 closes", head10, {}, {whole(200, "hello", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\n\r\n", true},
        {"HEAD, whole with the handler's length of the GET's body", head11, {{"Content-Length", "12"}},
         {whole(200, "", complete)}, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nDate: (date)\r\n\r\n"},
        {"HEAD, head with a length and a first piece, not last", head11, {{"Content-Length", "11"}},
         {head(200, {.lengthKnown = true}, "hello", false, complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nDate: (date)\r\n\r\n"},
        {"HEAD, head of unknown length: not chunked", head11, {},
         {head(200, {}, "hello", false, complete)}, "HTTP/1.1 200 OK\r\nDate: (date)\r\n\r\n"},
        {"HEAD, head of unknown length on HTTP/1.0 closes", head10, {},
         {head(200, {}, "hello", true, complete)}, "HTTP/1.1 200 OK\r\nDate: (date)\r\n\r\n", true},

        // writeHead and writeBody, chunked for an HTTP/1.1 client.
        {"chunked: head with a first piece, pieces, an empty last", get11, {},
         {head(200, {}, "hello", false, streaming), body(" world", false, streaming), body("", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
        {"chunked: head with its first piece as the last", get11, {}, {head(200, {}, "hello", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunked: head alone, then a last piece with bytes", get11, {},
         {head(200, {}, "", false, streaming), body("", false, streaming), body("hello", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"chunked: head alone as the last: an empty body", get11, {}, {head(200, {}, "", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n0\r\n\r\n"},
        {"chunked: a first piece too long to join the head", get11, {},
         {head(200, {}, joinedTooLong, false, streaming), body("", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\nbb8\r\n" + joinedTooLong +
             "\r\n0\r\n\r\n"},
        {"chunked, the client asking to close", get11Close, {},
         {head(200, {}, "hi", false, streaming), body("", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\nConnection: close\r\n\r\n"
         "2\r\nhi\r\n0\r\n\r\n",
         true},
        {"a handler's Transfer-Encoding gives way to this hop's", get11, {{"Transfer-Encoding", "gzip, chunked"}},
         {head(200, {}, "hi", true, complete)},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n2\r\nhi\r\n0\r\n\r\n"},

        // writeHead and writeBody, the body as it is.
        {"a length: pieces pass unchanged", get11, {{"Content-Length", "11"}},
         {head(200, {.lengthKnown = true}, "hello", false, unchanged), body(" wor", false, unchanged),
          body("ld", true, complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nDate: (date)\r\n\r\nhello world"},
        {"a length on HTTP/1.0 kept alive", get10KeepAlive, {{"Content-Length", "5"}},
         {head(200, {.lengthKnown = true}, "hello", true, complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: (date)\r\nConnection: keep-alive\r\n\r\nhello"},
        {"unknown length on HTTP/1.0: ended by the close", get10, {},
         {head(200, {}, "hello", false, unchanged), body(" world", false, unchanged), body("", true, complete)},
         "HTTP/1.1 200 OK\r\nDate: (date)\r\n\r\nhello world", true},
        {"unknown length on HTTP/1.0 asking to stay: closes all the same", get10KeepAlive, {},
         {head(200, {}, "hello", true, complete)}, "HTTP/1.1 200 OK\r\nDate: (date)\r\n\r\nhello", true},
        {"no body (204): complete with the head, a first piece dropped", get11, {},
         {head(204, {.noBody = true}, "hello", false, complete)}, "HTTP/1.1 204 No Content\r\nDate: (date)\r\n\r\n"},

        // writeInterim before the head.
        {"interim to HTTP/1.1: passed on, head only", get11, {},
         {interim(none), whole(200, "ok", complete)},
         "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: (date)\r\n\r\nok"},
        {"interims to HTTP/1.1, then a streamed answer", get11, {},
         {interim(none), interim(none), head(200, {}, "ok", true, complete)},
         "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nDate: (date)\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
        {"interim to HTTP/1.0: left out", get10KeepAlive, {},
         {interim(none), whole(200, "ok", complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: (date)\r\nConnection: keep-alive\r\n\r\nok"},

        // relayBodyFrom after a head that passes the body unchanged.
        {"relay of a length: only its bytes, the upstream's next left", get11, {{"Content-Length", "11"}},
         {head(200, {.lengthKnown = true}, "hello", false, unchanged), relay(" worldNEXT", 6, complete)},
         "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nDate: (date)\r\n\r\nhello world"},
        {"relay without a length: to the upstream's close, no error", get10, {},
         {head(200, {}, "", false, unchanged), relay("hello world", std::nullopt, complete)},
         "HTTP/1.1 200 OK\r\nDate: (date)\r\n\r\nhello world", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = answer(c.request, c.fields, c.steps);
        if (c.want.size() > 1024) {
            EXPECT_TRUE(got.wire == c.want) << got.wire.size() << " bytes of " << c.want.size();
        } else {
            EXPECT_EQ(got.wire, c.want);
        }
        ASSERT_EQ(got.seen.size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(got.seen[i], c.steps[i].seen) << "after step " << i;
            EXPECT_FALSE(got.errors[i]) << "step " << i << ": " << got.errors[i].message();
        }
        EXPECT_EQ(got.closeAfter, c.closeAfter);
    }
}

// A client gone mid-answer: the write that finds it gone fails and leaves the
// writer failed; nothing more goes out.
TEST(responseWriter, aWriteToAResetClientFails) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does: splice into a reset socket raises it
    struct Case {
        std::string_view name;
        std::string_view request;
        fieldList fields;
        std::vector<step> steps;  // ending with the one that fails
    };
    const Case cases[] = {
        {"whole", get11, {}, {reset(), whole(200, "hello", failed)}},
        {"HEAD, whole", head11, {}, {reset(), whole(200, "hello", failed)}},
        {"head", get11, {}, {reset(), head(200, {}, "hello", false, failed)}},
        {"body, chunked", get11, {}, {head(200, {}, "", false, streaming), reset(streaming), body("hello", false, failed)}},
        {"last body, chunked", get11, {}, {head(200, {}, "a", false, streaming), reset(streaming), body("", true, failed)}},
        {"body, unchanged", get11, {{"Content-Length", "5"}},
         {head(200, {.lengthKnown = true}, "", false, unchanged), reset(unchanged), body("hello", true, failed)}},
        {"interim", get11, {}, {reset(), interim(failed)}},
        {"relay", get11, {{"Content-Length", "5"}},
         {head(200, {.lengthKnown = true}, "", false, unchanged), reset(unchanged), relay("hello", 5, failed)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = answer(c.request, c.fields, c.steps);
        ASSERT_EQ(got.seen.size(), c.steps.size());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(got.seen[i], c.steps[i].seen) << "after step " << i;
        }
        EXPECT_TRUE(got.errors.back()) << "the write to the reset client did not fail";
    }

    // After a failed interim answer, no head follows it.
    auto got = answer(get11, {}, {reset(), interim(failed), whole(200, "hello", failed)});
    EXPECT_EQ(got.errors.back(), net::error::shut_down);
}

// An upstream that ends before the length it announced: the relay ends with its
// end of stream, the writer neither failed nor complete, so the connection is not
// reused; the client got what there was.
TEST(responseWriter, aRelayTheUpstreamCutsShortLeavesTheAnswerIncomplete) {
    auto got = answer(get11, {{"Content-Length", "11"}},
                      {head(200, {.lengthKnown = true}, "", false, unchanged), relayCutShort("hello", 11, unchanged)});
    EXPECT_EQ(got.errors.back(), net::error::eof);
    EXPECT_EQ(got.seen.back(), unchanged);
    EXPECT_EQ(got.wire, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nDate: (date)\r\n\r\nhello");
}

}  // namespace
}  // namespace pellix
