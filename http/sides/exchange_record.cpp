#include "http/sides/exchange_record.hpp"

#include <chrono>

namespace pellix {
namespace {

std::int64_t microsSince(monoClock::time_point start, monoClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
}

}  // namespace

void recordExchange(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                    const logRecord& record, exchangeKind kind, monoClock::time_point start, unsigned status,
                    std::shared_ptr<tunnelMeter> meter) {
    exchangeCapture& capture = client.capture();
    if (!server.exchanges || !capture.on) {
        return;
    }
    std::int64_t duration = microsSince(start, monoClock::now());
    std::int64_t wallNow =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    exchangeEntry entry{
        .Kind = kind,
        .StartMicros = wallNow - duration,
        .DurationMicros = duration,
        .Client = client.remoteAddr(),
        .Host = request.Host,
        .Port = static_cast<int>(record.TargetPort),
        .Status = status,
        .Event = record.Event,
        .Error = record.Error,
        .Capture = &capture,
    };
    server.exchanges->add(entry, std::move(meter));
}

void recordAnswer(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                  const logRecord& record, monoClock::time_point start, unsigned status,
                  std::string_view contentType, std::string_view text) {
    exchangeCapture& capture = client.capture();
    if (!server.exchanges || !capture.on) {
        return;
    }
    // The head this proxy wrote, as the inspector shows an upstream's.
    capture.responseStatus = status;
    std::string& head = capture.responseHead;
    head.assign("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    head.append("\r\n");
    appendFieldLine(head, "Content-Type", contentType);
    appendFieldLine(head, "Content-Length", std::to_string(text.size()));
    head.append("\r\n");
    capture.responseBody.clear();
    capture.responseBytes = 0;
    capture.addResponseBody(text.data(), text.size());
    recordExchange(server, client, request, record, exchangeKind::answer, start, status);
}

}  // namespace pellix
