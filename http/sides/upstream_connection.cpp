#include "http/sides/upstream_connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <optional>

#include "http/loop/sending.hpp"
#include "http/loop/socket_setup.hpp"
#include "http/sides/parse_read.hpp"
#include "http/wire/chunked_piece.hpp"
#include "http/wire/limits.hpp"
#include "http/wire/upstream_response.hpp"

namespace pellix {
namespace {

// Connects an open non-blocking socket. On loopback the handshake is mostly
// over by the time connect() returns "in progress": one poll(2) that does not
// wait then finds the socket writable, where a wait for writability would
// change the socket's registration, take a turn of the event loop, and still
// ask for the outcome (bench/syscalls.sh, a new connection per request).
task<errorCode> connectSocket(tcpSocket& socket, const net::ip::tcp::endpoint& to) {
    int fd = socket.native_handle();
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
        co_return errorCode{};
    }
    if (errno != EINPROGRESS) {
        co_return errorCode(errno, boost::system::system_category());
    }
    pollfd done{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&done, 1, 0) == 1 && done.revents == POLLOUT) {
        co_return errorCode{};  // connected, and no error: that would come with POLLERR
    }
    if (done.revents == 0) {
        auto [waitErr] = co_await socket.async_wait(net::socket_base::wait_write);
        if (waitErr) {
            co_return waitErr;
        }
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
        err = errno;
    }
    co_return errorCode(err, boost::system::system_category());
}

}  // namespace

task<Result<std::unique_ptr<upstreamConnection>>> upstreamConnection::dial(executorType ex, std::string_view host,
                                                                           int port, std::string_view address) {
    auto conn = std::make_unique<upstreamConnection>(ex);
    auto failed = [&](std::string_view op, const errorCode& ec) {
        return Error{"dial tcp " + std::string(address) + ": " + std::string(op) + ": " + ec.message()};
    };
    errorCode ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
        ec = openSocket(conn->socket_, ip.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6());
        if (ec) {
            co_return failed("socket", ec);
        }
        ec = co_await connectSocket(conn->socket_, {ip, static_cast<unsigned short>(port)});
    } else {
        tcpResolver resolver(ex);
        auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
        if (resolveErr) {
            co_return failed("lookup " + std::string(host), resolveErr);
        }
        std::tie(ec, std::ignore) = co_await net::async_connect(conn->socket_, endpoints);
        if (!ec) {
            conn->socket_.non_blocking(true, ec);  // as openSocket leaves the others
        }
    }
    if (ec) {
        co_return failed("connect", ec);
    }
    conn->socket_.set_option(net::ip::tcp::no_delay(true), ec);
    co_return std::move(conn);
}

task<sendOutcome> upstreamConnection::sendRequest(std::string_view head, requestBodyReader& body, bool chunked,
                                                  relayRoom room) {
    std::string_view unsent = head;
    while (!body.done()) {
        if (body.unreadLength()) {
            // What is left of a body of known length passes untouched, after the
            // head and whatever of it was read with the head.
            if (!unsent.empty()) {
                auto [ec, sent] = co_await net::async_write(socket_, net::buffer(unsent));
                if (ec) {
                    co_return sendOutcome{ec};
                }
                unsent = {};
            }
            auto end = co_await body.relayTo(socket_, room.pipes, room.buffer);
            if (room.capture) {
                room.capture->requestBodyRelayed(end.moved);
            }
            if (end.readError) {
                co_return sendOutcome{end.readError, true};
            }
            co_return sendOutcome{end.writeError};
        }
        auto [readErr, n] = co_await body.read(net::buffer(room.buffer.data(), room.buffer.size()));
        if (readErr) {
            co_return sendOutcome{readErr, true};
        }
        if (n == 0) {
            break;
        }
        if (room.capture) {
            room.capture->addRequestBody(room.buffer.data(), n);
        }
        chunkedPiece piece(unsent, net::buffer(room.buffer.data(), n), chunked);
        auto [ec, sent] = co_await net::async_write(socket_, piece.buffers());
        if (ec) {
            co_return sendOutcome{ec};
        }
        unsent = {};
    }
    std::string_view end = chunked ? chunkedPiece::lastChunk : std::string_view{};
    if (!unsent.empty() || !end.empty()) {
        auto [ec, sent] = co_await net::async_write(socket_, std::array{net::buffer(unsent), net::buffer(end)});
        co_return sendOutcome{ec};
    }
    co_return sendOutcome{};
}

task<relayProgress> upstreamConnection::relayResponse(responseWriter& out, bool headRequest, relayRoom room) {
    relayProgress progress;
    char* buf = room.buffer.data();
    std::size_t bufSize = room.buffer.size();
    std::optional<upstreamResponseParser> parser;
    for (;;) {
        parser.emplace(fields_);
        parser->header_limit(limits::responseHeadLimit);
        parser->body_limit(boost::none);
        parser->answersHead(headRequest);
        auto ec = co_await parseFrom(socket_, buffer_, *parser, true,
                                     room.capture ? &room.capture->responseHead : nullptr);
        if (ec) {
            progress.error = ec;
            co_return progress;
        }
        auto status = parser->status();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
        // 100 Continue was this proxy's to send (the request body reader answers
        // Expect itself); any other interim answer (103 Early Hints) is passed on.
        if (status != 100) {
            if (auto writeErr = co_await out.writeInterim(status, parser->fields())) {
                progress.error = writeErr;
                progress.clientFailed = true;
                co_return progress;
            }
        }
    }
    unsigned status = parser->status();
    bool noBody = parser->noBody();
    if (room.capture) {
        room.capture->responseStatus = status;
    }
    out.header().addCanonical(parser->fields());
    // The upstream's framing stays on its hop: the response writer drops its
    // Transfer-Encoding and frames the body anew, so a chunked body's
    // Content-Length (which chunked overrides) goes too.
    if (parser->chunked()) {
        out.header().erase(http::field::content_length);
    }
    std::size_t first = 0;
    if (!noBody) {
        parser->bodyTarget(buf, bufSize);
        takeBuffered(*parser, buffer_);
        first = bufSize - parser->room();
        if (room.capture) {
            room.capture->addResponseBody(buf, first);
        }
    }
    progress.headRelayed = true;
    progress.status = status;
    // A body already complete (the common small one) leaves with the head in one write.
    responseFraming framing{.noBody = noBody, .lengthKnown = parser->content_length().has_value()};
    if (auto ec = co_await out.writeHead(status, framing, net::buffer(buf, first), parser->is_done())) {
        progress.error = ec;
        co_return progress;
    }
    while (!parser->is_done()) {
        auto left = parser->content_length_remaining();
        bool toTheEnd = !left && !parser->chunked();  // the upstream's close ends it
        if ((left || toTheEnd) && buffer_.size() == 0 && out.passesBodyUnchanged()) {
            // The rest of a body of known length, or of one the upstream ends by
            // closing, passes untouched once every byte read ahead with the head
            // is out. (A client the body reaches in chunks takes the loop below.)
            // (The length is settled before the co_await: g++ 12 evaluates a
            // conditional operator in its operand wrongly, and dereferenced an
            // empty `left` there.)
            std::optional<std::uint64_t> length;
            if (left) {
                length = *left;
            }
            auto end = co_await out.relayBodyFrom(socket_, length, room.pipes, room.buffer);
            if (room.capture) {
                room.capture->responseBodyRelayed(end.moved);
            }
            if (end.readError || end.writeError) {
                progress.error = end.readError ? end.readError : end.writeError;
                co_return progress;
            }
            break;  // at the end of the answer, as the parser would be
        }
        makeBodyRoom(buffer_, bufSize);
        parser->bodyTarget(buf, bufSize);
        auto ec = co_await parseFrom(socket_, buffer_, *parser, false);
        if (!ec) {
            takeBuffered(*parser, buffer_);
        }
        std::size_t got = bufSize - parser->room();
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        bool last = !ec && parser->is_done();
        if (room.capture) {
            room.capture->addResponseBody(buf, got);
        }
        if (got > 0 || last) {
            if (auto writeErr = co_await out.writeBody(net::buffer(buf, got), last)) {
                progress.error = writeErr;
                co_return progress;
            }
        }
        if (ec) {
            // Cut short: the client's connection closes without a proper end.
            progress.error = ec;
            co_return progress;
        }
    }
    giveBackSpareRoom(buffer_);
    progress.reusable = status != 101 && parser->keep_alive() && buffer_.size() == 0;
    co_return progress;
}

upstreamConnection::handedOver upstreamConnection::handOver() {
    auto data = buffer_.data();
    std::string readAhead(static_cast<const char*>(data.data()), data.size());
    buffer_ = beast::flat_buffer{};
    return handedOver{std::move(socket_), std::move(readAhead)};
}

}  // namespace pellix
