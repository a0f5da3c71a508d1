/*
 * Takes a request's body off the client socket in one of two ways: through the exchange's parser,
 * piece by piece, or past it, straight to another socket. Either way start() comes first and sends
 * 100 Continue when the client waits for it. The phase records which way was taken and how it
 * ended, because the parser knows nothing of bytes that went past it. Draining is repeated reading
 * with that invitation withheld.
 */
#include "http/sides/request_body_reader.hpp"

#include <array>
#include <cassert>
#include <memory>

#include "common/text.hpp"
#include "http/sides/parse_read.hpp"
#include "http/wire/http_texts.hpp"
#include "http/wire/limits.hpp"

namespace pellix {

bool requestBodyReader::chunked() const { return exchange_->parser->chunked(); }

std::optional<std::uint64_t> requestBodyReader::length() const {
    if (auto n = exchange_->parser->content_length()) {
        return *n;
    }
    return std::nullopt;
}

bool requestBodyReader::done() const { return phase_ == phase::relayed || exchange_->parser->is_done(); }

task<errorCode> requestBodyReader::start() {
    if (phase_ != phase::untouched) {
        co_return errorCode{};
    }
    phase_ = phase::reading;
    const auto& request = exchange_->request;
    // An HTTP/1.0 client gets no interim answer, and a body that is already complete needs no
    // invitation.
    if (request.ProtoMinor >= 1 && !exchange_->parser->is_done() &&
        equalsIgnoreAsciiCase(request.Header.get("Expect"), "100-continue")) {
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(continueLine));
        co_return fail(ec);
    }
    co_return errorCode{};
}

task<std::pair<errorCode, std::size_t>> requestBodyReader::read(net::mutable_buffer buf) {
    assert(phase_ == phase::untouched || phase_ == phase::reading);
    auto& parser = *exchange_->parser;
    auto& buffer = exchange_->buffer;
    if (auto ec = co_await start()) {
        co_return std::pair{ec, std::size_t{0}};
    }
    if (!parser.is_done()) {
        makeBodyRoom(buffer, limits::bodyReadSize);
    }
    // One pass may bring only chunk framing and no body bytes. Returning then would give 0 bytes,
    // which callers take as the body's end, so it reads on.
    while (!parser.is_done()) {
        parser.bodyTarget(static_cast<char*>(buf.data()), buf.size());
        auto ec = co_await parseFrom(socket_, buffer, parser, false);
        std::size_t got = buf.size() - parser.room();
        // The parser ran out of room in buf before the body ended: a full piece, not a failure.
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (fail(ec)) {
            co_return std::pair{ec, got};
        }
        if (got > 0) {
            co_return std::pair{errorCode{}, got};
        }
    }
    co_return std::pair{errorCode{}, std::size_t{0}};
}

std::optional<std::uint64_t> requestBodyReader::unreadLength() const {
    // Buffered bytes come before those in the socket; a relay reads only the socket and would
    // leave them out.
    if (done() || exchange_->parser->chunked() || exchange_->buffer.size() > 0) {
        return std::nullopt;
    }
    if (auto left = exchange_->parser->content_length_remaining()) {
        return *left;
    }
    return std::nullopt;
}

task<relayEnd> requestBodyReader::relayTo(tcpSocket& to, pipeCache& pipes, std::span<char> scratch) {
    assert(phase_ == phase::untouched || phase_ == phase::reading);
    auto length = unreadLength();
    if (!length) {
        co_return relayEnd{};
    }
    if (auto ec = co_await start()) {
        co_return relayEnd{.readError = ec};
    }
    auto end = co_await relayStream(to, socket_, *length, pipes, scratch);
    if (end.readError) {
        phase_ = phase::failed;
    } else if (end.writeError) {
        // Cut off upstream: the rest of the body stays unread, and nothing can
        // follow it on this connection.
        phase_ = phase::cutShort;
        exchange_->closeAfter = true;
    } else {
        phase_ = phase::relayed;
    }
    co_return end;
}

task<bool> requestBodyReader::drain() {
    assert(phase_ == phase::untouched || phase_ == phase::reading);
    if (phase_ == phase::untouched) {
        phase_ = phase::reading;  // no 100 Continue for a body nobody wants
    }
    std::size_t drained = 0;
    auto room = std::make_unique<std::array<char, limits::drainReadSize>>();
    while (!exchange_->parser->is_done()) {
        // Checked before each read, so the total can pass the limit by one piece. With a limit of
        // 100 and pieces of 40, it reads at 0, 40 and 80 and gives up at 120, unless the body
        // ended there.
        if (drained > limits::drainLimit) {
            co_return false;
        }
        auto [ec, n] = co_await read(net::buffer(*room));
        if (ec) {
            co_return false;
        }
        drained += n;
    }
    co_return true;
}

}  // namespace pellix
