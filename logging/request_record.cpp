#include "logging/request_record.hpp"

#include "logging/thread_log.hpp"

namespace pellix {
namespace {

// The request's own fields of its record, written into the room `record` has.
void fillFromRequest(logRecord& record, const incomingRequest& request, monoClock::time_point start,
                     const std::optional<recordTarget>& target) {
    record.Host.assign(request.Host);
    record.Method.assign(request.Method);
    record.Path.clear();
    request.appendRequestURI(record.Path);
    record.DurationMs = durationMillis(start);
    if (target) {
        record.TargetHost.assign(target->Host);
        record.TargetPort = target->Port;
    }
}

}  // namespace

logRecord requestRecord(logRecord event, const incomingRequest& request, monoClock::time_point start,
                        std::optional<recordTarget> target) {
    fillFromRequest(event, request, start, target);
    return event;
}

logRecord& threadRequestRecord(threadLog& thread, const logRecord& event, const incomingRequest& request,
                               monoClock::time_point start, std::optional<recordTarget> target) {
    logRecord& record = thread.record;
    // g++ 16 warns here that the assignment of allowedPortsValue (a variant) may
    // free a temporary that is not on the heap: the temporary variant it moves
    // from keeps its string in the string's own buffer, which the string's
    // destructor never frees (it frees only what is not that buffer). A false
    // positive, silenced for this statement alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
    record = event;  // copied into the room the strings have
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    fillFromRequest(record, request, start, target);
    return record;
}

}  // namespace pellix
