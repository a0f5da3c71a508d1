#include "forward/exchange.hpp"

#include <array>
#include <string>

#include "forward/forward_texts.hpp"
#include "forward/request_head.hpp"
#include "http/chunked_piece.hpp"
#include "http/parse_read.hpp"
#include "http/send_now.hpp"
#include "http/tokens.hpp"
#include "http/upstream_response.hpp"

namespace pellix {
namespace {

constexpr std::size_t responseHeadLimit = 1 << 20;
constexpr std::size_t keptBufferSize = 16 * 1024;  // an upstream's read buffer between requests, at most

using relayBuffer = relayBuffers::buffer;

// How sending the request ended; a failing client is told apart from a failing
// upstream.
struct sendOutcome {
    errorCode error;
    bool clientFailed = false;
};

// Sends the head and the client's body as it arrives; the head leaves together
// with the first piece.
task<sendOutcome> sendRequest(upstreamConn& up, clientConnection& w, const std::string& head, bool chunked,
                              relayBuffer& buf) {
    std::string_view unsent = head;
    while (!w.bodyDone()) {
        if (w.unreadBodyLength()) {
            // What is left of a body of known length passes untouched, after the
            // head and whatever of it was read with the head.
            if (!unsent.empty()) {
                auto [ec, sent] = co_await net::async_write(up.socket, net::buffer(unsent));
                if (ec) {
                    co_return sendOutcome{ec};
                }
                unsent = {};
            }
            auto end = co_await w.relayBodyTo(up.socket);
            if (end.readError) {
                co_return sendOutcome{end.readError, true};
            }
            co_return sendOutcome{end.writeError};
        }
        auto [readErr, n] = co_await w.readBody(net::buffer(buf));
        if (readErr) {
            co_return sendOutcome{readErr, true};
        }
        if (n == 0) {
            break;
        }
        chunkedPiece piece(unsent, net::buffer(buf.data(), n), chunked);
        auto [ec, sent] = co_await net::async_write(up.socket, piece.buffers());
        if (ec) {
            co_return sendOutcome{ec};
        }
        unsent = {};
    }
    std::string_view end = chunked ? chunkedPiece::lastChunk : std::string_view{};
    if (!unsent.empty() || !end.empty()) {
        auto [ec, sent] =
            co_await net::async_write(up.socket, std::array{net::buffer(unsent), net::buffer(end)});
        co_return sendOutcome{ec};
    }
    co_return sendOutcome{};
}

// What the relay of an answer got to.
struct relayProgress {
    bool headRelayed = false;
    unsigned status = 0;
    bool reusable = false;  // the upstream connection may serve another request
    errorCode error;
};

// Parses what the upstream buffer already holds into the room left in the piece,
// without reading the socket: Beast stops after each chunk, and chunks that came
// together should leave together. An error is left for the next parse to report.
void takeBuffered(upstreamResponseParser& parser, upstreamConn& up) {
    while (!parser.is_done() && parser.room() > 0 && up.buffer.size() > 0) {
        errorCode ec;
        auto used = parser.put(up.buffer.data(), ec);
        up.buffer.consume(used);
        if (ec || used == 0) {
            return;
        }
    }
}

// Reads the upstream's answer and relays it: head with the upstream's code and
// fields, then the body in pieces as it arrives. Interim 1xx answers are skipped.
task<relayProgress> relayResponse(upstreamConn& up, clientConnection& w, bool headRequest, relayBuffer& buf) {
    relayProgress progress;
    std::optional<upstreamResponseParser> parser;
    for (;;) {
        parser.emplace(up.fields);
        parser->header_limit(responseHeadLimit);
        parser->body_limit(boost::none);
        parser->answersHead(headRequest);
        auto ec = co_await parseFrom(up.socket, up.buffer, *parser, true);
        if (ec) {
            progress.error = ec;
            co_return progress;
        }
        auto status = parser->status();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
    }
    unsigned status = parser->status();
    bool noBody = parser->noBody();
    w.header().addCanonical(parser->fields());
    // The upstream's framing stays on its hop: the client connection drops its
    // Transfer-Encoding and frames the body anew, so a chunked body's
    // Content-Length (which chunked overrides) goes too.
    if (parser->chunked()) {
        w.header().erase(http::field::content_length);
    }
    std::size_t first = 0;
    if (!noBody) {
        parser->bodyTarget(buf.data(), buf.size());
        takeBuffered(*parser, up);
        first = buf.size() - parser->room();
    }
    progress.headRelayed = true;
    progress.status = status;
    // A body already complete (the common small one) leaves with the head in one write.
    responseFraming framing{.noBody = noBody, .lengthKnown = parser->content_length().has_value()};
    if (auto ec = co_await w.writeHead(status, framing, net::buffer(buf.data(), first), parser->is_done())) {
        progress.error = ec;
        co_return progress;
    }
    while (!parser->is_done()) {
        auto left = parser->content_length_remaining();
        bool toTheEnd = !left && !parser->chunked();  // the upstream's close ends it
        if ((left || toTheEnd) && up.buffer.size() == 0 && w.bodyPassesUnchanged()) {
            // The rest of a body of known length, or of one the upstream ends by
            // closing, passes untouched once every byte read ahead with the head
            // is out. (A client the body reaches in chunks takes the loop below.)
            auto end = co_await w.relayBodyFrom(up.socket, left ? std::optional(*left) : std::nullopt);
            if (end.readError || end.writeError) {
                progress.error = end.readError ? end.readError : end.writeError;
                co_return progress;
            }
            break;  // at the end of the answer, as the parser would be
        }
        // Beast reads no more than the buffer's free room at a time: give it room
        // for big pieces while a long body streams, and take it back afterwards.
        up.buffer.reserve(buf.size());
        parser->bodyTarget(buf.data(), buf.size());
        auto ec = co_await parseFrom(up.socket, up.buffer, *parser, false);
        if (!ec) {
            takeBuffered(*parser, up);
        }
        std::size_t got = buf.size() - parser->room();
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        bool last = !ec && parser->is_done();
        if (got > 0 || last) {
            if (auto writeErr = co_await w.writeBody(net::buffer(buf.data(), got), last)) {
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
    if (up.buffer.size() == 0 && up.buffer.capacity() > keptBufferSize) {
        up.buffer.shrink_to_fit();  // a pooled connection keeps no body-sized buffer
    }
    progress.reusable = status != 101 && parser->keep_alive() && up.buffer.size() == 0;
    co_return progress;
}

bool retryable(const errorCode& ec) {
    return ec == http::error::end_of_stream || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::eof;
}

bool wantsClose(const incomingRequest& request) {
    return headerContainsToken(request.Header.get("Connection"), "close");
}

Error failedOn(std::string_view what, std::string_view address, const errorCode& ec) {
    return Error{std::string(what) + std::string(address) + ": " + ec.message()};
}

}  // namespace

task<exchangeOutcome> exchangeWithUpstream(const proxyConfig& config, clientConnection& w,
                                           const incomingRequest& request, int port, std::string address) {
    bodyFraming framing{.chunked = w.bodyChunked(), .contentLength = w.bodyLength()};
    auto& head = w.upstreamHead();
    writeRequestHead(head, request, address, framing);
    auto& pool = w.worker().upstreams();
    bool headRequest = request.Method == "HEAD";
    auto borrowed = w.worker().buffers().borrow();
    relayBuffer& buf = borrowed.get();

    for (int attempt = 0;; ++attempt) {
        auto up = attempt == 0 ? pool.takeIdle(address) : nullptr;
        if (!up) {
            auto dialed = co_await dialUpstream(w.executor(), config.TargetHost, port, address);
            if (!dialed) {
                co_return exchangeOutcome{dialed.error()};
            }
            up = std::move(dialed).value();
        }
        // A request can go again on a fresh connection as long as none of its body
        // has been taken from the client.
        bool replayable = !w.bodyStarted();
        sendOutcome sent;
        if (w.bodyDone() && !framing.chunked) {
            // No body to stream: the head alone, without a nested task.
            errorCode ec;
            std::size_t n = sendNow(up->socket, net::buffer(head), ec);
            if (!ec && n < head.size()) {
                ec = co_await sendRest(up->socket, net::buffer(head), n);
            }
            sent.error = ec;
        } else {
            sent = co_await sendRequest(*up, w, head, framing.chunked, buf);
        }
        if (sent.clientFailed) {
            co_return exchangeOutcome{Error{std::string(readingBodyText) + sent.error.message()}};
        }
        if (sent.error && up->reused && replayable) {
            continue;
        }
        relayProgress progress;
        {
            // A client that leaves abandons the exchange, also while the upstream
            // is silent (a long poll, an idle event stream).
            auto watch = w.bodyDone() ? w.watchClient(up->socket) : watchGuard{};
            progress = co_await relayResponse(*up, w, headRequest, buf);
            if (watch.clientGone()) {
                if (!progress.headRelayed) {
                    co_return exchangeOutcome{Error{std::string(clientGoneText)}};
                }
                co_return exchangeOutcome{std::nullopt, progress.status};
            }
        }
        if (!progress.headRelayed) {
            if (up->reused && replayable && attempt == 0 && retryable(sent.error ? sent.error : progress.error)) {
                continue;
            }
            co_return exchangeOutcome{sent.error ? failedOn(writingRequestText, address, sent.error)
                                                 : failedOn(readingResponseText, address, progress.error)};
        }
        if (!progress.error && progress.reusable && !sent.error && !wantsClose(request)) {
            up->reused = false;
            pool.putIdle(address, std::move(up));
        }
        co_return exchangeOutcome{std::nullopt, progress.status};
    }
}

}  // namespace pellix
