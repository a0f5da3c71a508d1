#include "logging/escaped_exception.hpp"

#include <unistd.h>

#include <string>

#include "logging/events.hpp"
#include "logging/log_line.hpp"
#include "logging/log_sink.hpp"

namespace pellix {
namespace {

std::string escapedLine(std::exception_ptr e, std::string_view where, std::chrono::system_clock::time_point now) {
    logRecord r = events::exceptionEscaped();
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& thrown) {
        r.Message = thrown.what();
    } catch (...) {
        // Not a std::exception: the preset's message stands.
    }
    r.Error = std::string(where) + ": " + r.Error;
    completeLogRecord(r, now);
    return encodeLogLine(r);
}

}  // namespace

void reportEscaped(std::exception_ptr e, std::string_view where, std::ostream& out, logClock clock) {
    if (!e) {
        return;
    }
    try {
        out << escapedLine(e, where, clock()) << std::flush;
    } catch (...) {
        // Out of memory while reporting: nothing more can be said.
    }
}

void reportEscaped(std::exception_ptr e, std::string_view where) {
    if (!e) {
        return;
    }
    try {
        fdSink(STDERR_FILENO).write(escapedLine(e, where, systemNow()));
    } catch (...) {
        // Out of memory while reporting: nothing more can be said.
    }
}

}  // namespace pellix
