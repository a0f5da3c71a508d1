#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <string_view>
#include <utility>

#include "logging/log_record.hpp"
#include "logging/log_sink.hpp"

namespace pellix {

class lineBatch;
struct threadLog;

// Reads the time a record is stamped with.
using logClock = std::chrono::system_clock::time_point (*)();

// Handed a record's line as it is written (without its line feed) and the time
// it was stamped with; the line is valid for the call only.
struct lineHook {
    void (*call)(void* context, std::string_view line, std::chrono::system_clock::time_point stamped) = nullptr;
    void* context = nullptr;
};

// The system clock's current time.
std::chrono::system_clock::time_point systemNow();

// Completes records and writes their lines to a sink. A small value: copies share
// the sink. Without a sink it is false and logs nothing. Safe from any thread as
// far as its sink is; keeps no state of its own between records.
class proxyLogger {
public:
    proxyLogger() = default;
    explicit proxyLogger(std::shared_ptr<logSink> sink, logClock clock = systemNow)
        : sink_(std::move(sink)), clock_(clock) {}

    explicit operator bool() const { return sink_ != nullptr; }
    const std::shared_ptr<logSink>& sink() const { return sink_; }

    // Completes the record in place with the clock's time (see completeLogRecord)
    // and writes its line to the sink. Never throws but for memory exhaustion.
    void operator()(logRecord& record) const;
    // The same for a record the caller is done with, on the thread that keeps
    // `thread`: the fields every record is completed with (schema, time) are
    // written in room it keeps from one record to the next, so a request's
    // record allocates nothing for them (bench/mallocs.sh), and the line waits
    // in its batch when one is open on the sink. The record comes back without
    // them. With a `hook`, the line is also handed to it.
    void logAndDiscard(logRecord& record, threadLog& thread, const lineHook* hook = nullptr) const;

private:
    void write(logRecord& record, timestampCache* time, lineBatch* batch, const lineHook* hook = nullptr) const;

    std::shared_ptr<logSink> sink_;
    logClock clock_ = systemNow;
};

// The logger on the process's standard output sink, with the system clock.
proxyLogger stdoutLogger();

// Writes the fatal record (message and error both `message`) to standard error and
// exits with status 1, running no destructors and no exit handlers.
[[noreturn]] void fatal(std::string_view message);

}  // namespace pellix
