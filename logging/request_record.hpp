#pragma once
#include <optional>
#include <string_view>

#include "common/duration.hpp"
#include "common/incoming_request.hpp"
#include "logging/log_record.hpp"

namespace pellix {

struct threadLog;

// Where a request went: the configured target host and the resolved port.
struct recordTarget {
    std::string_view Host;
    int Port = 0;
};

// The record of one request: the event's preset with Host (as received), Method,
// Path (the request URI) and DurationMs (whole milliseconds since `start`, taken
// now), and TargetHost and TargetPort when `target` is given. The caller adds what
// is its own: Status, Error, or the Host in normal form for a rejection.
logRecord requestRecord(logRecord event, const incomingRequest& request, monoClock::time_point start,
                        std::optional<recordTarget> target = std::nullopt);

// The same record, written over the one `thread` keeps, whose texts keep their
// room from one request to the next: once the thread has seen texts as long, a
// request's record allocates nothing (bench/mallocs.sh). The reference holds
// until the thread's next call.
logRecord& threadRequestRecord(threadLog& thread, const logRecord& event, const incomingRequest& request,
                               monoClock::time_point start, std::optional<recordTarget> target = std::nullopt);

}  // namespace pellix
