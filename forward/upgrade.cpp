#include "forward/upgrade.hpp"

#include <array>
#include <memory>
#include <string>

#include "common/duration.hpp"
#include "config/read_config.hpp"
#include "forward/forward_texts.hpp"
#include "forward/request_head.hpp"
#include "forward/tunnel.hpp"
#include "http/sides/exchange_record.hpp"
#include "http/sides/plain_text.hpp"
#include "http/wire/http_texts.hpp"
#include "http/sides/upstream_connection.hpp"
#include "http/wire/tokens.hpp"
#include "logging/events.hpp"
#include "logging/request_record.hpp"

namespace pellix {
namespace {

// Everything up to the record of a working tunnel: resolve, connect, take the
// client over, write the head and the bytes read ahead, log. Null when the request
// ended here, answered or failed. A frame of its own, so that the head, the
// records and the upstream's read buffer are gone before the first byte is piped.
task<std::shared_ptr<tunnel>> openTunnel(const proxyServer& server, workerState& worker, clientConnection& client,
                                         const incomingRequest& request, const hostRoute& route) {
    auto start = monoClock::now();
    // The proxy's own answers: logged, answered, then recorded.
    auto answer = [&](logRecord record, unsigned status, std::string reply) -> task<void> {
        logKeepingLine(server, worker, client, record, logWhen::beforeAnswer);
        co_await writeText(client, status, reply);
        recordAnswer(server, client, request, record, start, status, plainTextType, reply);
    };
    auto rejected = [&](const std::string& text) {
        logRecord record = requestRecord(events::websocketRejected(), request, start);
        record.Host = normalizeHost(request.Host);
        record.Error = text;
        return record;
    };
    // The tunnel carries the client's bytes as they are, and the head written
    // upstream holds no framing for a chunked body: the upstream could take a
    // request inside that body for one of its own. The body is left unread, so the
    // connection closes after the answer.
    if (client.body().chunked()) {
        std::string text(chunkedUpgradeText);
        client.closeAfterResponse();
        co_await answer(rejected(text), 400, text + "\n");
        co_return nullptr;
    }
    if (route.port == 0) {
        co_await answer(rejected(route.rejection), 400, route.rejection + "\n");
        co_return nullptr;
    }
    int port = route.port;
    const auto& address = route.upstreamAddress;
    auto record = [&](logRecord event) {
        return requestRecord(std::move(event), request, start, recordTarget{server.config.TargetHost, port});
    };

    auto dialed = co_await upstreamConnection::dial(client.executor(), server.config.TargetHost, port, address);
    if (!dialed) {
        logRecord failed = record(events::websocketUpstreamError());
        failed.Error = dialed.error().text;
        co_await answer(std::move(failed), 502, std::string(upstreamErrorPrefix) + dialed.error().text + "\n");
        co_return nullptr;
    }
    auto upstream = std::move(dialed).value();

    auto handedOver = client.hijack();
    if (!handedOver) {
        // Only for a handler that began a response before the hand-over, which
        // none does: the connection is no longer the tunnel's to take.
        upstream.reset();  // closes it
        co_await answer(record(events::hijackUnsupported()), 500, std::string(hijackUnsupportedText));
        co_return nullptr;
    }

    // Bytes the client sent right behind the head go with it, before anything
    // later, in the same write: the tunnel starts only once both are out.
    auto head = requestHead(request, address, bodyFraming{.asReceived = true});
    std::array out{net::buffer(head), net::buffer(handedOver->buffered)};
    // The upstream connection is freshly dialled: it has read nothing ahead.
    auto opened = std::make_shared<tunnel>(upstream->handOver().socket, std::move(handedOver->socket),
                                           worker.pipes(), worker.buffers());
    if (auto [ec, n] = co_await net::async_write(opened->upstream(), out); ec) {
        opened->close();
        logRecord failed = record(events::websocketForwardError());
        failed.Error = std::string(writingUpgradeText) + address + ": " + ec.message();
        logAndRecord(server, worker, client, request, failed, exchangeKind::tunnel, start, 0);
        co_return nullptr;
    }
    logRecord upgraded = record(events::websocketUpgrade());
    std::shared_ptr<tunnelMeter> meter;
    if (server.exchanges && client.capture().on) {
        meter = std::make_shared<tunnelMeter>();
        opened->meterWith(meter);
        meter->up.store(handedOver->buffered.size(), std::memory_order_relaxed);
    }
    logAndRecord(server, worker, client, request, upgraded, exchangeKind::tunnel, start, 0, std::move(meter),
                 logWhen::beforeAnswer);
    co_return opened;
}

}  // namespace

bool isUpgradeRequest(const incomingRequest& request) {
    return !request.Header.get("Upgrade").empty() &&
           headerContainsToken(request.Header.get("Connection"), "upgrade");
}

task<void> handleUpgrade(const proxyServer& server, workerState& worker, clientConnection& client,
                         const incomingRequest& request, hostRoute route) {
    auto opened = co_await openTunnel(server, worker, client, request, route);
    if (!opened) {
        co_return;
    }
    // The request has been written upstream and logged: nothing here reads it
    // again, and the tunnel may live for hours.
    client.giveBackExchangeState();
    // The upstream's answer (normally 101) travels to the client unparsed, like
    // everything after it. The server's task for the connection stays here until
    // the tunnel has ended.
    opened->start();
    co_await opened->ended();
}

}  // namespace pellix
