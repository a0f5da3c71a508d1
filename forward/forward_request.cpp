#include "forward/forward_request.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "config/read_config.hpp"
#include "forward/forwarded_headers.hpp"
#include "forward/upstream_response.hpp"
#include "forward/upstream_transport.hpp"
#include "logging/events.hpp"
#include "routing/resolve_target.hpp"
#include "http/chunked_piece.hpp"
#include "http/parse_read.hpp"
#include "http/request_kind.hpp"

namespace pellix {
namespace {

constexpr std::size_t relayBufferSize = 32 * 1024;
constexpr std::size_t responseHeadLimit = 1 << 20;
constexpr std::size_t keptBufferSize = 16 * 1024;  // an upstream's read buffer between requests, at most

using relayBuffer = std::array<char, relayBufferSize>;

// Relay buffers of this thread: taken for one exchange and given back, so the
// steady state allocates none and an idle connection holds none.
class borrowedBuffer {
public:
    borrowedBuffer() {
        auto& free = freeList();
        if (free.empty()) {
            buf_ = std::make_unique<relayBuffer>();
        } else {
            buf_ = std::move(free.back());
            free.pop_back();
        }
    }
    ~borrowedBuffer() {
        auto& free = freeList();
        if (free.size() < maxKept) {
            free.push_back(std::move(buf_));
        }
    }
    borrowedBuffer(const borrowedBuffer&) = delete;
    borrowedBuffer& operator=(const borrowedBuffer&) = delete;
    relayBuffer& get() { return *buf_; }

private:
    static constexpr std::size_t maxKept = 64;
    static std::vector<std::unique_ptr<relayBuffer>>& freeList() {
        thread_local std::vector<std::unique_ptr<relayBuffer>> list;
        return list;
    }
    std::unique_ptr<relayBuffer> buf_;
};

// What the relay got to; survives the relay being cancelled.
struct relayProgress {
    bool headRelayed = false;
    unsigned status = 0;
    bool reusable = false;  // the upstream connection may serve another request
    errorCode error;
};

bool wantsClose(const incomingRequest& request) {
    return headerContainsToken(request.Header.get("Connection"), "close");
}

// Sends the head and the client's body as it arrives; the head leaves together
// with the first piece. `clientFailed` tells a failing client apart from a failing
// upstream.
task<errorCode> sendRequest(upstreamConn& up, clientConnection& w, const std::string& head, bool chunked,
                                      relayBuffer& buf, bool& clientFailed) {
    std::string_view unsent = head;
    while (!w.bodyDone()) {
        auto [readErr, n] = co_await w.readBody(net::buffer(buf));
        if (readErr) {
            clientFailed = true;
            co_return readErr;
        }
        if (n == 0) {
            break;
        }
        chunkedPiece piece(unsent, net::buffer(buf.data(), n), chunked);
        auto [ec, sent] = co_await net::async_write(up.socket, piece.buffers());
        if (ec) {
            co_return ec;
        }
        unsent = {};
    }
    std::string_view end = chunked ? chunkedPiece::lastChunk : std::string_view{};
    if (!unsent.empty() || !end.empty()) {
        auto [ec, sent] =
            co_await net::async_write(up.socket, std::array{net::buffer(unsent), net::buffer(end)});
        co_return ec;
    }
    co_return errorCode{};
}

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
task<void> relayResponse(upstreamConn& up, clientConnection& w, bool headRequest, relayBuffer& buf,
                                   relayProgress& progress) {
    std::optional<upstreamResponseParser> parser;
    for (;;) {
        parser.emplace(up.fields);
        parser->header_limit(responseHeadLimit);
        parser->body_limit(boost::none);
        parser->answersHead(headRequest);
        auto ec = co_await parseFrom(up.socket, up.buffer, *parser, true);
        if (ec) {
            progress.error = ec;
            co_return;
        }
        auto status = parser->status();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
    }
    unsigned status = parser->status();
    bool noBody = parser->noBody();
    copyHeader(w.header(), parser->fields());
    // The upstream's framing stays on its hop: a chunked body is framed anew here,
    // so it is never framed twice.
    if (w.header().has(knownField::transferEncoding)) {
        w.header().erase(http::field::transfer_encoding);
        if (parser->chunked()) {
            w.header().erase(http::field::content_length);
        }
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
    if (auto ec = co_await w.writeHead(status, noBody, parser->content_length().has_value(),
                                       net::buffer(buf.data(), first), parser->is_done())) {
        progress.error = ec;
        co_return;
    }
    // Beast reads no more than the buffer's free room at a time: give it room for
    // big pieces while a long body streams, and take it back afterwards.
    if (!parser->is_done()) {
        up.buffer.reserve(relayBufferSize);
    }
    while (!parser->is_done()) {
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
                co_return;
            }
        }
        if (ec) {
            // Cut short: the client's connection closes without a proper end.
            progress.error = ec;
            co_return;
        }
    }
    if (up.buffer.size() == 0 && up.buffer.capacity() > keptBufferSize) {
        up.buffer.shrink_to_fit();  // a pooled connection keeps no body-sized buffer
    }
    progress.reusable = status != 101 && parser->keep_alive() && up.buffer.size() == 0;
}

struct exchangeOutcome {
    std::optional<Error> failure;  // no upstream answer reached the client
    unsigned status = 0;
};

bool retryable(const errorCode& ec) {
    return ec == http::error::end_of_stream || ec == net::error::connection_reset ||
           ec == net::error::broken_pipe || ec == net::error::eof;
}

task<exchangeOutcome> exchange(const proxyServer& server, clientConnection& w,
                                         const incomingRequest& request, int port) {
    bodyFraming framing{.chunked = w.bodyChunked(), .contentLength = w.bodyLength()};
    auto out = makeOutboundRequest(request, port, server.config, framing);
    auto& pool = server.transport->pool(w.worker());
    bool headRequest = request.Method == "HEAD";
    borrowedBuffer borrowed;
    relayBuffer& buf = borrowed.get();

    for (int attempt = 0;; ++attempt) {
        auto up = attempt == 0 ? pool.takeIdle(out.Address) : nullptr;
        if (!up) {
            auto dialed = co_await dialUpstream(w.executor(), server.config.TargetHost, port, out.Address);
            if (!dialed) {
                co_return exchangeOutcome{dialed.error()};
            }
            up = std::move(dialed).value();
        }
        // A request can go again on a fresh connection as long as none of its body
        // has been taken from the client.
        bool replayable = !w.bodyStarted();
        bool clientFailed = false;
        errorCode sendErr;
        if (w.bodyDone() && !framing.chunked) {
            // No body to stream: the head alone, without a nested task.
            auto [ec, n] = co_await net::async_write(up->socket, net::buffer(out.Head));
            sendErr = ec;
        } else {
            sendErr = co_await sendRequest(*up, w, out.Head, framing.chunked, buf, clientFailed);
        }
        if (clientFailed) {
            co_return exchangeOutcome{Error{"reading request body: " + sendErr.message()}};
        }
        if (sendErr && up->reused && replayable) {
            continue;
        }
        relayProgress progress;
        {
            // A client that leaves abandons the exchange, also while the upstream
            // is silent (a long poll, an idle event stream).
            auto watch = w.bodyDone() ? w.watchClient(up->socket) : clientConnection::watchGuard{};
            co_await relayResponse(*up, w, headRequest, buf, progress);
            if (watch.clientGone()) {
                if (!progress.headRelayed) {
                    co_return exchangeOutcome{Error{"client went away before the upstream answered"}};
                }
                co_return exchangeOutcome{std::nullopt, progress.status};
            }
        }
        if (!progress.headRelayed) {
            if (up->reused && replayable && attempt == 0 && retryable(sendErr ? sendErr : progress.error)) {
                continue;
            }
            auto ec = sendErr ? sendErr : progress.error;
            co_return exchangeOutcome{
                Error{(sendErr ? "writing request to " : "reading response from ") + out.Address + ": " + ec.message()}};
        }
        if (!progress.error && progress.reusable && !sendErr && !wantsClose(request)) {
            up->reused = false;
            pool.putIdle(out.Address, std::move(up));
        }
        co_return exchangeOutcome{std::nullopt, progress.status};
    }
}

// The records are built here rather than in the coroutine, whose frame then stays
// small enough for the thread's frame cache.
void logRequest(const proxyServer& server, logRecord& record, const incomingRequest& request,
                monoClock::time_point start, int port) {
    record.Method = request.Method;
    record.Path = request.requestURI();
    record.DurationMs = durationMillis(start);
    record.Host = request.Host;
    record.TargetHost = server.config.TargetHost;
    record.TargetPort = port;
    server.log(std::move(record));
}

void logRejected(const proxyServer& server, const incomingRequest& request, monoClock::time_point start,
                 const std::string& text) {
    logRecord record = events::requestRejected();
    record.Host = normalizeHost(request.Host);
    record.Method = request.Method;
    record.Path = request.requestURI();
    record.DurationMs = durationMillis(start);
    record.Error = text;
    server.log(std::move(record));
}

void logUpstreamError(const proxyServer& server, const incomingRequest& request, monoClock::time_point start,
                      int port, const std::string& text) {
    logRecord record = events::upstreamError();
    record.Error = text;
    logRequest(server, record, request, start, port);
}

void logProxied(const proxyServer& server, const incomingRequest& request, monoClock::time_point start, int port,
                unsigned status) {
    logRecord record = events::requestProxied();
    record.Status = status;
    logRequest(server, record, request, start, port);
}

}  // namespace

task<void> forwardRequest(const proxyServer& server, clientConnection& w, const incomingRequest& request,
                                    monoClock::time_point start) {
    auto target = resolveTarget(request.Host, server.config);
    if (!target) {
        logRejected(server, request, start, target.error().text);
        co_await writeText(w, 400, target.error().text + "\n");
        co_return;
    }
    int port = target.value().Port;
    auto outcome = co_await exchange(server, w, request, port);
    if (outcome.failure) {
        // The answer goes out before the record here, so the duration covers it.
        co_await writeText(w, 502, "upstream error: " + outcome.failure->text + "\n");
        logUpstreamError(server, request, start, port, outcome.failure->text);
        co_return;
    }
    logProxied(server, request, start, port, outcome.status);
}

}  // namespace pellix
