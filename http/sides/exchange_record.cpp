/*
 * Turns a finished exchange into a log line and, when the server keeps exchanges and the capture
 * is on, an entry in that store. Either one call does both, with a hook adding the entry while the
 * logger still holds the line, or logKeepingLine stores the line in the capture first and
 * recordAnswer adds the entry later. The second path needs that order, since recordAnswer reads
 * the line from the capture.
 */
#include "http/sides/exchange_record.hpp"

#include <chrono>

namespace pellix {
namespace {

// One exchange on its way into the record, from the log line's hook.
struct recording {
    // References, not copies: a recording lives on its caller's stack and must not outlast the
    // call that made it.
    const proxyServer& server;
    clientConnection& client;
    const incomingRequest& request;
    const logRecord& record;
    exchangeKind kind;
    monoClock::time_point start;
    unsigned status;
    std::shared_ptr<tunnelMeter> meter;
    bool done = false;

    void add(std::string_view line, std::chrono::system_clock::time_point now) {
        // Measured on the monotonic clock, so a wall clock step cannot distort it; the start is
        // then counted back from the stamp. A stamp of 5,000,000 µs and a duration of 1,200 give a
        // start of 4,998,800.
        std::int64_t duration =
            std::chrono::duration_cast<std::chrono::microseconds>(monoClock::now() - start).count();
        exchangeEntry entry{
            .Kind = kind,
            .StartMicros = unixMicros(now) - duration,
            .DurationMicros = duration,
            .Client = client.remoteAddr(),
            .Host = request.Host,
            .Port = static_cast<int>(record.TargetPort),
            .Status = status,
            .Event = record.Event,
            .Error = record.Error,
            .LogLine = line,
            .Capture = &client.capture(),
        };
        // The meter is moved out, so add() may run only once per recording.
        if (meter) {
            server.exchanges->add(entry, std::move(meter));
        } else {
            server.exchanges->add(entry);
        }
        done = true;
    }

    static void onLine(void* self, std::string_view line, std::chrono::system_clock::time_point stamped) {
        static_cast<recording*>(self)->add(line, stamped);
    }
};

void logAs(const proxyServer& server, workerState& worker, logRecord& record, const lineHook* hook, logWhen when) {
    if (when == logWhen::beforeAnswer) {
        server.logBeforeAnswer(worker, record, hook);
    } else {
        server.log(worker, record, hook);
    }
}

void keepLine(void* self, std::string_view line, std::chrono::system_clock::time_point) {
    static_cast<exchangeCapture*>(self)->logLine.assign(line);
}

}  // namespace

void logAndRecord(const proxyServer& server, workerState& worker, clientConnection& client,
                  const incomingRequest& request, logRecord& record, exchangeKind kind, monoClock::time_point start,
                  unsigned status, std::shared_ptr<tunnelMeter> meter, logWhen when) {
    // Without a store or a capture the line is still logged, just with no hook.
    if (!server.exchanges || !client.capture().on) {
        logAs(server, worker, record, nullptr, when);
        return;
    }
    recording r{server, client, request, record, kind, start, status, std::move(meter)};
    lineHook hook{recording::onLine, &r};
    logAs(server, worker, record, &hook, when);
    // The hook did not run, so the exchange is recorded here with an empty line. This check relies
    // on the hook running before logAs returns.
    if (!r.done) {
        r.add({}, std::chrono::system_clock::now());  // nothing is logged
    }
}

void logKeepingLine(const proxyServer& server, workerState& worker, clientConnection& client, logRecord& record,
                    logWhen when) {
    exchangeCapture& capture = client.capture();
    if (!server.exchanges || !capture.on) {
        logAs(server, worker, record, nullptr, when);
        return;
    }
    // The capture is reused between exchanges: if the hook never runs, an earlier line must not
    // pass for this one.
    capture.logLine.clear();
    lineHook hook{keepLine, &capture};
    logAs(server, worker, record, &hook, when);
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
    // For status 404 the head starts with "HTTP/1.1 404 Not Found".
    head.assign("HTTP/1.1 ").append(std::to_string(status)).append(" ");
    head.append(std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
    head.append("\r\n");
    appendFieldLine(head, "Content-Type", contentType);
    appendFieldLine(head, "Content-Length", std::to_string(text.size()));
    head.append("\r\n");
    // Drops what the capture held of an earlier body, so that only this answer's text is counted.
    capture.responseBody.clear();
    capture.responseBytes = 0;
    capture.addResponseBody(text.data(), text.size());
    recording r{server, client, request, record, exchangeKind::answer, start, status, nullptr};
    // Added directly, as the line was logged earlier; the capture must be filled by now because
    // the entry points to it.
    r.add(capture.logLine, std::chrono::system_clock::now());
}

}  // namespace pellix
