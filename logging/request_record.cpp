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

}  // namespace pellix
