#include "accessdemo/access_demo_handler.hpp"

#include "accessdemo/access_demo_page.hpp"
#include "logging/events.hpp"

namespace pellix {

task<void> handleAccessDemo(const proxyServer& server, clientConnection& w, const incomingRequest& request,
                                      monoClock::time_point start) {
    auto answer = answerAccessDemo(request, server.config);
    for (const auto& f : answer.Fields) {
        w.header().set(f.Name, f.Value);
    }
    bool rendered = answer.Record == accessDemoRecord::rendered;
    if (rendered) {
        // A failed write is ignored: the record says 200 all the same.
        co_await w.writeResponse(static_cast<unsigned>(answer.Status), answer.Body, answer.WriteBody);
    } else {
        co_await writeText(w, static_cast<unsigned>(answer.Status), answer.Body);
    }
    logRecord record = rendered ? events::accessDemo() : events::accessDemoMethodRejected();
    record.Host = answer.RecordHost;
    record.Method = request.Method;
    record.Path = request.requestURI();
    record.DurationMs = durationMillis(start);
    server.log(std::move(record));
}

}  // namespace pellix
