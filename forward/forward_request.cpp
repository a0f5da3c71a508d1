#include "forward/forward_request.hpp"

#include <string>

#include "config/read_config.hpp"
#include "forward/exchange.hpp"
#include "forward/forward_texts.hpp"
#include "http/sides/plain_text.hpp"
#include "logging/events.hpp"
#include "logging/request_record.hpp"

namespace pellix {
namespace {

// The records are built here, outside the coroutine, whose frame then stays small
// enough for the thread's frame cache (bench/compare.sh, requests per proxy
// CPU-second).
void logRejected(const proxyServer& server, workerState& worker, const incomingRequest& request,
                 monoClock::time_point start, const std::string& text) {
    logRecord record = requestRecord(events::requestRejected(), request, start);
    record.Host = normalizeHost(request.Host);
    record.Error = text;
    server.logBeforeAnswer(worker, std::move(record));
}

void logUpstreamError(const proxyServer& server, workerState& worker, const incomingRequest& request,
                      monoClock::time_point start, int port, const std::string& text) {
    logRecord record = requestRecord(events::upstreamError(), request, start, recordTarget{server.config.TargetHost, port});
    record.Error = text;
    server.log(worker, std::move(record));
}

void logProxied(const proxyServer& server, workerState& worker, const incomingRequest& request,
                monoClock::time_point start, int port, unsigned status) {
    logRecord& record = threadRequestRecord(worker.log(), events::requestProxied(), request, start,
                                            recordTarget{server.config.TargetHost, port});
    record.Status = status;
    server.log(worker, record);
}

std::string upstreamErrorReply(const Error& failure) {
    return std::string(upstreamErrorPrefix) + failure.text + "\n";
}

}  // namespace

task<void> forwardRequest(const proxyServer& server, workerState& worker, clientConnection& client,
                          const incomingRequest& request, monoClock::time_point start, hostRoute route) {
    if (route.port == 0) {
        logRejected(server, worker, request, start, route.rejection);
        co_await writeText(client, 400, route.rejection + "\n");
        co_return;
    }
    int port = route.port;
    auto outcome = co_await exchangeWithUpstream(server.config, worker, client, request, port, std::move(route.upstreamAddress));
    if (outcome.failure) {
        co_await writeText(client, 502, upstreamErrorReply(*outcome.failure));
        logUpstreamError(server, worker, request, start, port, outcome.failure->text);
        co_return;
    }
    logProxied(server, worker, request, start, port, outcome.status);
}

}  // namespace pellix
