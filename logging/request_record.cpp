#include "logging/request_record.hpp"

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

logRecord& threadRequestRecord(const logRecord& event, const incomingRequest& request, monoClock::time_point start,
                               std::optional<recordTarget> target) {
    thread_local logRecord record;
    record = event;  // copied into the room the strings have
    fillFromRequest(record, request, start, target);
    return record;
}

}  // namespace pellix
