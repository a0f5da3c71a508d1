/*
 * Takes one plain request to one of three ends: a 400 for a rejected route, a 502 when the
 * upstream exchange fails, or an answer already relayed by exchangeWithUpstream. Each end has its
 * own helper that builds the log record and hands it on, so the coroutine itself only chooses the
 * branch and writes the proxy's own replies. A rejection is logged before its reply is written and
 * recorded after it, while an upstream error is logged and recorded once the 502 is out.
 */
#include "forward/forward_request.hpp"

#include <string>

#include "config/read_config.hpp"
#include "forward/exchange.hpp"
#include "forward/forward_texts.hpp"
#include "http/sides/exchange_record.hpp"
#include "http/sides/plain_text.hpp"
#include "http/wire/http_texts.hpp"
#include "logging/events.hpp"
#include "logging/request_record.hpp"

namespace pellix {
namespace {

// The records are built here, outside the coroutine, whose frame then stays small
// enough for the thread's frame cache (bench/compare.sh, requests per proxy
// CPU-second). Each also hands the exchange to the record of recent exchanges,
// once its line is out and, for the proxy's own answers, once the answer is.
logRecord rejectedRecord(const incomingRequest& request, monoClock::time_point start, const std::string& text) {
    logRecord record = requestRecord(events::requestRejected(), request, start);
    record.Host = normalizeHost(request.Host);
    record.Error = text;
    return record;
}

void logRejected(const proxyServer& server, workerState& worker, clientConnection& client,
                 const incomingRequest& request, monoClock::time_point start, const std::string& text) {
    logRecord record = rejectedRecord(request, start, text);
    logKeepingLine(server, worker, client, record, logWhen::beforeAnswer);
}

// Made again once the answer is out, rather than kept across the write.
void recordRejected(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                    monoClock::time_point start, const std::string& text, std::string_view reply) {
    // The second record is built only when exchanges are kept; otherwise a rejection costs just
    // the one for its log line.
    if (server.exchanges) {
        recordAnswer(server, client, request, rejectedRecord(request, start, text), start, 400, plainTextType, reply);
    }
}

void logUpstreamError(const proxyServer& server, workerState& worker, clientConnection& client,
                      const incomingRequest& request, monoClock::time_point start, int port, const std::string& text,
                      const std::string& reply) {
    logRecord record = requestRecord(events::upstreamError(), request, start, recordTarget{server.config.TargetHost, port});
    record.Error = text;
    // The reply has been written by now, so one record serves both the log line and the recorded
    // exchange.
    logKeepingLine(server, worker, client, record);
    recordAnswer(server, client, request, record, start, 502, plainTextType, reply);
}

void logProxied(const proxyServer& server, workerState& worker, clientConnection& client,
                const incomingRequest& request, monoClock::time_point start, int port, unsigned status) {
    // Held by reference, so Status is filled into the very record that is logged next.
    logRecord& record = threadRequestRecord(worker.log(), events::requestProxied(), request, start,
                                            recordTarget{server.config.TargetHost, port});
    record.Status = status;
    logAndRecord(server, worker, client, request, record, exchangeKind::forwarded, start, status);
}

std::string upstreamErrorReply(const Error& failure) {
    // An error text "x" becomes "upstream error: x\n" for the client; the log record takes the
    // bare "x".
    return std::string(upstreamErrorPrefix) + failure.text + "\n";
}

}  // namespace

task<void> forwardRequest(const proxyServer& server, workerState& worker, clientConnection& client,
                          const incomingRequest& request, monoClock::time_point start, hostRoute route) {
    // Port 0 marks a route that was refused, with the reason in route.rejection; nothing is sent
    // upstream.
    if (route.port == 0) {
        logRejected(server, worker, client, request, start, route.rejection);
        std::string reply = route.rejection + "\n";
        co_await writeText(client, 400, reply);
        recordRejected(server, client, request, start, route.rejection, reply);
        co_return;
    }
    int port = route.port;
    // Only the address is moved out of the route; the port was copied before and is still needed
    // for the records below.
    auto outcome = co_await exchangeWithUpstream(server.config, worker, client, request, port, std::move(route.upstreamAddress));
    // A failure means that no upstream answer reached the client, which is why a complete 502 can
    // still be written here.
    if (outcome.failure) {
        std::string reply = upstreamErrorReply(*outcome.failure);
        co_await writeText(client, 502, reply);
        logUpstreamError(server, worker, client, request, start, port, outcome.failure->text, reply);
        co_return;
    }
    logProxied(server, worker, client, request, start, port, outcome.status);
}

}  // namespace pellix
