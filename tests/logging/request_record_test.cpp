/*
 * Builds each request's record in two ways, over the thread's reused one and from nothing, and
 * compares the encoded lines. One threadLog serves all steps, so whatever a step leaves behind
 * would show in the next.
 */
#include "logging/request_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "logging/events.hpp"
#include "logging/log_line.hpp"
#include "logging/thread_log.hpp"

namespace pellix {
namespace {

incomingRequest requestOf(std::string method, std::string path, std::string query, std::string host) {
    incomingRequest r;
    r.Method = std::move(method);
    r.Path = r.EscapedPath = std::move(path);
    // Must come before the move below, which may leave `query` empty. An empty query counts as
    // none at all.
    r.HasQuery = !query.empty();
    r.RawQuery = std::move(query);
    r.Host = std::move(host);
    return r;
}

// The thread's record carries nothing over from the records written over it
// before: each equals the one requestRecord builds afresh, line for line.
TEST(threadRequestRecord, equalsTheRecordBuiltAfreshWhateverCameBefore) {
    auto start = monoClock::now();
    auto vite = requestOf("GET", "/src/components/ProjectList.tsx", "t=1765870000000", "5173.dev.example.com");
    auto post = requestOf("POST", "", "", "p3000.dev.example.com");
    struct step {
        logRecord event;
        const incomingRequest* request;
        std::optional<recordTarget> target;
        std::string error;  // what the caller adds
    };
    // The order matters: each step lacks something the one before it set. The second has no query
    // and no error after a step with both, the third no target, the fourth no error.
    const step steps[] = {
        {events::upstreamError(), &vite, recordTarget{"127.0.0.1", 5173}, "dial tcp 127.0.0.1:5173: connect: refused"},
        {events::requestProxied(), &post, recordTarget{"127.0.0.1", 3000}, ""},
        {events::requestRejected(), &vite, std::nullopt, "host must end with .dev.example.com"},
        {events::requestProxied(), &vite, recordTarget{"localhost", 5173}, ""},
    };
    threadLog thread;
    for (const step& s : steps) {
        SCOPED_TRACE(s.event.Event);
        // A reference, so the error set on it stays in the thread's record and is there to be
        // cleared when the next step writes over it.
        logRecord& reused = threadRequestRecord(thread, s.event, *s.request, start, s.target);
        if (!s.error.empty()) {
            reused.Error = s.error;
        }
        logRecord fresh = requestRecord(s.event, *s.request, start, s.target);
        if (!s.error.empty()) {
            fresh.Error = s.error;
        }
        fresh.DurationMs = reused.DurationMs;  // each read the clock
        EXPECT_EQ(encodeLogLine(reused), encodeLogLine(fresh));
    }
}

}  // namespace
}  // namespace pellix
