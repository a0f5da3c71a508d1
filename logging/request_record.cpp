#include "logging/request_record.hpp"

namespace pellix {

logRecord requestRecord(logRecord event, const incomingRequest& request, monoClock::time_point start,
                        std::optional<recordTarget> target) {
    event.Host = request.Host;
    event.Method = request.Method;
    event.Path = request.requestURI();
    event.DurationMs = durationMillis(start);
    if (target) {
        event.TargetHost = target->Host;
        event.TargetPort = target->Port;
    }
    return event;
}

namespace {

// Every field of `from` into `to`, the texts into the room `to` has.
void assignKeepingRoom(logRecord& to, const logRecord& from) {
    to.Schema.assign(from.Schema);
    to.Timestamp.assign(from.Timestamp);
    to.Level.assign(from.Level);
    to.Event.assign(from.Event);
    to.Message.assign(from.Message);
    to.Host.assign(from.Host);
    to.Method.assign(from.Method);
    to.Path.assign(from.Path);
    to.Status = from.Status;
    to.DurationMs = from.DurationMs;
    to.Error.assign(from.Error);
    to.ListenHost.assign(from.ListenHost);
    to.ListenPort = from.ListenPort;
    to.TargetHost.assign(from.TargetHost);
    to.TargetPort = from.TargetPort;
    to.DomainSuffix.assign(from.DomainSuffix);
    to.AllowedPorts = from.AllowedPorts;
    to.HealthPath.assign(from.HealthPath);
}

}  // namespace

logRecord& threadRequestRecord(const logRecord& event, const incomingRequest& request, monoClock::time_point start,
                               std::optional<recordTarget> target) {
    thread_local logRecord record;
    assignKeepingRoom(record, event);
    record.Host.assign(request.Host);
    record.Method.assign(request.Method);
    record.Path.clear();
    request.appendRequestURI(record.Path);
    record.DurationMs = durationMillis(start);
    if (target) {
        record.TargetHost.assign(target->Host);
        record.TargetPort = target->Port;
    }
    return record;
}

}  // namespace pellix
