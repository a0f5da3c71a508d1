#include "http/sides/exchange_record.hpp"

#include <chrono>

namespace pellix {
namespace {

constexpr std::string_view accessEmailField = "Cf-Access-Authenticated-User-Email";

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
    auto now = monoClock::now();
    std::int64_t duration = microsSince(start, now);
    std::int64_t wallNow =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    exchangeEntry entry{
        .Kind = kind,
        .StartMicros = wallNow - duration,
        .DurationMicros = duration,
        .Client = client.remoteAddr(),
        .Method = request.Method,
        .Host = request.Host,
        .Target = capture.target,
        .ProtoMajor = request.ProtoMajor,
        .ProtoMinor = request.ProtoMinor,
        .Port = static_cast<int>(record.TargetPort),
        .Status = status,
        .Event = record.Event,
        .Error = record.Error,
        .Email = request.Header.get(accessEmailField),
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
    capture.responseStatus = status;
    capture.responseFields.clear();
    exchangeCapture::addFieldLine(capture.responseFields, "Content-Type", contentType);
    exchangeCapture::addFieldLine(capture.responseFields, "Content-Length", std::to_string(text.size()));
    capture.responseBody.clear();
    capture.responseBytes = 0;
    capture.addResponseBody(text.data(), text.size());
    recordExchange(server, client, request, record, exchangeKind::answer, start, status);
}

}  // namespace pellix
