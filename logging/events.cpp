/*
 * Supplies the starting records for log lines by passing fixed texts through one helper that
 * returns a new record by value, so a caller can change its copy without touching another's.
 * Several functions share an event name and differ in message or status.
 */
#include "logging/events.hpp"

namespace pellix::events {
namespace {

// A status of 0 or an empty error means the encoder leaves that member out of the line.
logRecord preset(std::string_view event, std::string_view level, std::string_view message,
                 std::int64_t status = 0, std::string_view error = {}) {
    logRecord r;
    r.Event = event;
    r.Level = level;
    r.Message = message;
    r.Status = status;
    r.Error = error;
    return r;
}

}  // namespace

logRecord requestRejected() { return preset("request_rejected", "warning", "request rejected", 400); }
logRecord upstreamError() { return preset("upstream_error", "error", "upstream request failed", 502); }
logRecord requestProxied() { return preset("request", "info", "request proxied"); }
logRecord websocketRejected() {
    return preset("request_rejected", "warning", "websocket request rejected", 400);
}
logRecord websocketUpstreamError() {
    return preset("upstream_error", "error", "upstream websocket connection failed", 502);
}
logRecord hijackUnsupported() {
    return preset("proxy_error", "error", "connection hijacking is not supported", 500);
}
logRecord websocketForwardError() {
    return preset("websocket_error", "error", "failed to forward websocket upgrade", 502);
}
logRecord websocketUpgrade() { return preset("websocket_upgrade", "info", "websocket upgrade proxied"); }
logRecord accessDemoMethodRejected() {
    return preset("request_rejected", "warning", "access demo method rejected", 405, "method not allowed");
}
logRecord accessDemo() { return preset("access_demo", "info", "access demo rendered", 200); }
// The empty message is likewise left out unless the caller sets one.
logRecord proxyListening() { return preset("proxy_listening", "info", {}); }
// reportEscaped replaces the message for a std::exception and puts its place before the error, as
// in "accept loop: exception escaped its task".
logRecord exceptionEscaped() {
    return preset("proxy_error", "error", "unknown exception", 0, "exception escaped its task");
}

}  // namespace pellix::events
