/*
 * Sends one client request to an upstream address and relays the answer back, in at most two
 * attempts. The first attempt may use an idle pooled connection, while the second dials a new one.
 * Each sends the request, reads the answer, and then either finishes or tries again. An error is
 * returned only while no response head has reached the client; after that the outcome carries the
 * status instead.
 */
#include "forward/exchange.hpp"

#include <array>
#include <memory>
#include <string>
#include <tuple>

#include "forward/forward_texts.hpp"
#include "forward/request_head.hpp"
#include "forward/retry_rule.hpp"
#include "http/sides/upstream_connection.hpp"
#include "http/wire/tokens.hpp"

namespace pellix {
namespace {

// Where an attempt finds its connection.
enum class connectionSource {
    pooledOrFresh,  // an idle pooled one, or a fresh one when none is idle
    fresh,
};
// The position is the attempt number, and the length of the array bounds the retries.
constexpr std::array attempts{connectionSource::pooledOrFresh, connectionSource::fresh};

bool wantsClose(const incomingRequest& request) {
    return headerContainsToken(request.Header.get("Connection"), "close");
}

// Whether the upstream may see `request` twice (see replayableRequest).
bool replayable(const incomingRequest& request, const bodyFraming& framing) {
    // A declared length of 0 counts as no body, but a chunked body counts even if it turns out
    // empty.
    bool hasBody = framing.chunked || framing.contentLength.value_or(0) > 0;
    bool keyed = request.Header.has("Idempotency-Key") || request.Header.has("X-Idempotency-Key");
    return replayableRequest(request.Method, hasBody, keyed);
}

Error failedOn(std::string_view what, std::string_view address, const errorCode& ec) {
    return Error{std::string(what) + std::string(address) + ": " + ec.message()};
}

}  // namespace

task<exchangeOutcome> exchangeWithUpstream(const proxyConfig& config, workerState& worker, clientConnection& client,
                                           const incomingRequest& request, int port, std::string address) {
    auto& body = client.body();
    bodyFraming framing{.chunked = body.chunked(), .contentLength = body.length()};
    auto& head = client.upstreamHead();
    writeRequestHead(head, request, address, framing);
    bool headRequest = request.isHead();
    // `room` holds only what get() returns, so the borrow must last through every attempt.
    auto borrowed = worker.buffers().borrow();
    exchangeCapture& capture = client.capture();
    relayRoom room{.buffer = borrowed.get(), .pipes = worker.pipes(), .capture = capture.on ? &capture : nullptr};

    // There is no end condition here: the check before `continue` keeps `attempt` within the
    // array.
    for (std::size_t attempt = 0;; ++attempt) {
        std::unique_ptr<upstreamConnection> upstream;
        if (attempts[attempt] == connectionSource::pooledOrFresh) {
            upstream = worker.upstreams().takeIdle(address);
        }
        if (!upstream) {
            auto dialed = co_await upstreamConnection::dial(client.executor(), config.TargetHost, port, address);
            if (!dialed) {
                co_return exchangeOutcome{dialed.error()};
            }
            upstream = std::move(dialed).value();
        }

        sendOutcome sent;
        // A chunked body takes the other branch even when it is done, because HTTP requires a
        // final chunk after the head.
        if (body.done() && !framing.chunked) {
            // No body to stream: the head alone.
            auto out = upstream->sendHead(head);
            sent.error = out.error();
            if (!out.finished()) {
                std::tie(sent.error, std::ignore) = co_await std::move(out).rest();
            }
        } else {
            sent = co_await upstream->sendRequest(head, body, framing.chunked, room);
        }
        // When the client's side fails, there is no retry, as the rest of the body cannot be
        // obtained.
        if (sent.clientFailed) {
            co_return exchangeOutcome{Error{std::string(readingBodyText) + sent.error.message()}};
        }
        // The answer is read even when sending failed: the upstream may have
        // answered before it stopped reading (a refusal of a large body).
        relayProgress progress;
        {
            // A client that leaves abandons the exchange, also while the upstream
            // is silent (a long poll, an idle event stream).
            auto watch = body.done() ? client.watchClient(upstream->socket()) : watchGuard{};
            // The guard lives only in this block, so it is gone before the connection is pooled or
            // another attempt starts.
            progress = co_await upstream->relayResponse(client.response(), headRequest, room);
            if (watch.clientGone() || progress.clientFailed) {
                if (!progress.headRelayed) {
                    co_return exchangeOutcome{Error{std::string(clientGoneText)}};
                }
                co_return exchangeOutcome{std::nullopt, progress.status};
            }
        }
        if (progress.headRelayed) {
            // A connection is pooled only after a complete exchange. An upstream can answer before
            // it has read the whole request, so a good response alone is not enough: a send error
            // also rules out reuse. Otherwise the connection is destroyed with `upstream`.
            if (!progress.error && progress.reusable && !sent.error && !wantsClose(request)) {
                worker.upstreams().putIdle(address, std::move(upstream));
            }
            co_return exchangeOutcome{std::nullopt, progress.status};
        }
        failedAttempt failed{.pooled = upstream->reused(),
                             .replayable = replayable(request, framing),
                             .error = sent.error ? sent.error : progress.error};
        // Reaching this point means that the client has received no response head, so a second
        // answer cannot mix with a first. `continue` also drops the failed connection, which
        // belongs to this iteration.
        if (attempt + 1 < attempts.size() && mayRetry(failed)) {
            continue;
        }
        // The send error is reported first when both exist, since it happened first.
        co_return exchangeOutcome{sent.error ? failedOn(writingRequestText, address, sent.error)
                                             : failedOn(readingResponseText, address, progress.error)};
    }
}

}  // namespace pellix
