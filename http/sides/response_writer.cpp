/*
 * Sends one response per exchange to the client and keeps track of how far it got. prepareHead()
 * turns the status, fields and framing into the head and fixes how the body is delimited; the body
 * then goes with the head, in later pieces, or straight from another socket. Interim answers can
 * go out only before that head. Results pass into the phase, which tells the connection whether
 * the response is complete or the client is lost.
 */
#include "http/sides/response_writer.hpp"

#include <array>
#include <cassert>
#include <span>
#include <string>
#include <tuple>

#include "http/loop/sending.hpp"
#include "http/wire/chunked_piece.hpp"
#include "http/wire/limits.hpp"

namespace pellix {

bool responseWriter::prepareHead(unsigned status, responseFraming framing) {
    assert(phase_ == phase::none);
    auto& state = *exchange_;
    if (state.request.isHead()) {
        framing.noBody = true;  // the head a GET would get, and no content after it
    }
    // A request whose head was never parsed to its end cannot keep the connection: the parser does
    // not know where the next one starts.
    bool keepAlive = !state.closeAfter && state.parser->is_header_done() && state.parser->keep_alive();
    if (state.fields.has(knownField::transferEncoding)) {
        state.fields.erase(http::field::transfer_encoding);  // the body's framing is this hop's
    }
    auto shape = formatResponseHead(state.head, {.status = status,
                                            .fields = &state.fields,
                                            .framing = framing,
                                            .requestMinor = state.request.ProtoMinor,
                                            .keepAlive = keepAlive,
                                            .date = date_.now()});
    chunked_ = shape.body == bodyDelimiter::chunked;
    // The formatter may decide to close although keepAlive was true, so its verdict is taken over:
    // the connection then does what the head told the client.
    state.closeAfter = !shape.keepAlive;
    phase_ = phase::streaming;
    return shape.body != bodyDelimiter::none;
}

task<errorCode> responseWriter::writeWhole(unsigned status, std::string_view body) {
    if (phase_ == phase::failed) {
        co_return net::error::shut_down;  // an interim answer failed: nothing more goes out
    }
    auto& state = *exchange_;
    // Set before the head is formed and whether or not the body is sent: a HEAD request answered
    // with an 11-byte text gets Content-Length: 11 and nothing after the head.
    if (!state.fields.has(knownField::contentLength)) {
        state.fields.add("Content-Length", std::to_string(body.size()));
    }
    bool bodyFollows = prepareHead(status, {.lengthKnown = true});
    std::array<net::const_buffer, 2> out{net::buffer(state.head), bodyFollows ? net::buffer(body) : net::const_buffer{}};
    sending sent(socket_, out);
    errorCode ec = sent.error();
    // What the socket took at once needs no further wait; only a remainder is awaited. The buffers
    // must stay alive until then.
    if (!sent.finished()) {
        std::tie(ec, std::ignore) = co_await std::move(sent).rest();
    }
    co_return settle(ec, true);
}

task<errorCode> responseWriter::writeHead(unsigned status, responseFraming framing, net::const_buffer first,
                                          bool last) {
    bool bodyFollows = prepareHead(status, framing);
    // Without a body the head is the whole response, so settle() below marks it complete.
    last = last || !bodyFollows;
    auto& head = exchange_->head;
    chunkedPiece out(head, bodyFollows ? first : net::const_buffer{}, chunked_, last);
    // Only what follows the head counts towards the limit. Larger pieces go out as separate
    // buffers, which spares copying them.
    if (net::buffer_size(out.buffers()) - head.size() > limits::joinedPieceLimit) {
        sending sent(socket_, out.buffers());
        errorCode ec = sent.error();
        if (!sent.finished()) {
            std::tie(ec, std::ignore) = co_await std::move(sent).rest();
        }
        co_return settle(ec, last);
    }
    // Small pieces join the head in its buffer: one buffer to send.
    for (const auto& piece : std::span(out.buffers()).subspan(1)) {
        // Appending may move the head's storage, so the first of out's buffers is not used after
        // this; the send below takes the head afresh.
        head.append(static_cast<const char*>(piece.data()), piece.size());
    }
    sending sent(socket_, net::buffer(head));
    errorCode ec = sent.error();
    if (!sent.finished()) {
        std::tie(ec, std::ignore) = co_await std::move(sent).rest();
    }
    co_return settle(ec, last);
}

task<errorCode> responseWriter::writeInterim(unsigned status, const parsedFields& fields) {
    assert(phase_ == phase::none);
    auto& state = *exchange_;
    if (state.request.ProtoMinor == 0) {
        co_return errorCode{};
    }
    responseFields interim;
    interim.addCanonical(fields);
    formatInterimHead(state.head, status, interim);
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(state.head));
    // Success leaves the phase at none, so more interim answers or the final head can follow.
    co_return settle(ec, false);
}

task<errorCode> responseWriter::writeBody(net::const_buffer piece, bool last) {
    assert(phase_ == phase::streaming);
    // An empty piece has nothing to send, except at the end of a chunked body, which still needs
    // its last chunk.
    if (piece.size() > 0 || (last && chunked_)) {
        chunkedPiece out({}, piece, chunked_, last);
        sending sent(socket_, out.buffers());
        errorCode ec = sent.error();
        if (!sent.finished()) {
            std::tie(ec, std::ignore) = co_await std::move(sent).rest();
        }
        if (ec) {
            co_return settle(ec, false);
        }
    }
    co_return settle(errorCode{}, last);
}

task<relayEnd> responseWriter::relayBodyFrom(tcpSocket& from, std::optional<std::uint64_t> length,
                                             pipeCache& pipes, std::span<char> scratch) {
    assert(passesBodyUnchanged());
    auto end = co_await relayStream(socket_, from, length, pipes, scratch);
    // With a known length, an early end stays an error, since bytes the head promised are missing.
    if (!length && end.readError == net::error::eof) {
        end.readError = {};  // how a body without a length ends
    }
    if (end.writeError) {
        phase_ = phase::failed;
    } else if (!end.readError) {
        // After a read error the phase stays at streaming: the client's side still works, but its
        // response is not complete.
        phase_ = phase::complete;
    }
    co_return end;
}

}  // namespace pellix
