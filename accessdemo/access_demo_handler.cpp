/*
 * Sends the demo answer, then logs it. answerAccessDemo decides status, fields, body and log host
 * up front; this coroutine only carries them to the connection, the log and, when server.exchanges
 * is set, the exchange record. The log record is built after the write has been awaited.
 */
#include "accessdemo/access_demo_handler.hpp"

#include "accessdemo/access_demo_page.hpp"
#include "http/sides/exchange_record.hpp"
#include "http/sides/plain_text.hpp"
#include "http/wire/http_texts.hpp"
#include "logging/events.hpp"
#include "logging/request_record.hpp"

namespace pellix {

task<void> handleAccessDemo(const proxyServer& server, workerState& worker, clientConnection& client,
                            const incomingRequest& request, monoClock::time_point start) {
    auto answer = answerAccessDemo(request, server.config);
    // The fields must be in place before either write below sends the response.
    for (const auto& f : answer.Fields) {
        client.response().header().set(f.Name, f.Value);
    }
    bool rendered = answer.Record == accessDemoRecord::rendered;
    if (rendered) {
        // A failed write is ignored: the record says 200 all the same.
        co_await client.response().writeWhole(static_cast<unsigned>(answer.Status), answer.Body);
    } else {
        co_await writeText(client, static_cast<unsigned>(answer.Status), answer.Body);
    }
    logRecord record =
        requestRecord(rendered ? events::accessDemo() : events::accessDemoMethodRejected(), request, start);
    record.Host = answer.RecordHost;
    logKeepingLine(server, worker, client, record);
    if (server.exchanges) {
        // A rejected answer lists no Content-Type of its own, so the plain-text default stands for
        // it.
        std::string_view type = plainTextType;
        for (const auto& f : answer.Fields) {
            if (f.Name == "Content-Type") {
                type = f.Value;
            }
        }
        recordAnswer(server, client, request, record, start, static_cast<unsigned>(answer.Status), type,
                     answer.Body);
    }
}

}  // namespace pellix
