#include "logging/log_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "common/json_string.hpp"

namespace pellix {
namespace {

// Serialises whole lines on standard output.
std::mutex logMutex;

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void appendDigits(std::string& out, long long v, int width) {
    char buf[16];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

// Writes "key":value for the fields that are present, joined by commas. Keys are
// passed with their quotes and colon already in place ("\"ts\":").
class lineEncoder {
public:
    explicit lineEncoder(std::string& out) : out_(out) { out_ += '{'; }
    void text(std::string_view key, std::string_view value, bool always = false) {
        if (always || !value.empty()) {
            appendJSONString(key_(key), value);
        }
    }
    void integer(std::string_view key, std::int64_t value) {
        if (value != 0) {
            appendInt(key_(key), value);
        }
    }
    void ports(std::string_view key, const allowedPortsValue& value) {
        if (auto* s = std::get_if<std::string>(&value)) {
            appendJSONString(key_(key), *s);
        } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
            std::string& out = key_(key);
            out += '[';
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (i > 0) {
                    out += ',';
                }
                appendInt(out, (*list)[i]);
            }
            out += ']';
        }
    }
    void finish() { out_ += "}\n"; }

private:
    std::string& key_(std::string_view quotedKey) {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        out_ += quotedKey;
        return out_;
    }
    std::string& out_;
    bool first_ = true;
};

void writeAll(int fd, const std::string& line) {
    // One write for the whole line; a short write (rare on pipes under PIPE_BUF, and
    // on files) finishes the rest so the line is never left half written.
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string formatTimestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    auto second = floor<seconds>(ns);
    // Date and time of day change once a second; each thread keeps the last one.
    thread_local seconds cachedSecond{-1};
    thread_local std::string cachedPrefix;
    if (second != cachedSecond) {
        auto day = floor<days>(second);
        year_month_day date{sys_days{day}};
        hh_mm_ss time{second - day};
        cachedPrefix.clear();
        appendDigits(cachedPrefix, static_cast<int>(date.year()), 4);
        cachedPrefix += '-';
        appendDigits(cachedPrefix, static_cast<unsigned>(date.month()), 2);
        cachedPrefix += '-';
        appendDigits(cachedPrefix, static_cast<unsigned>(date.day()), 2);
        cachedPrefix += 'T';
        appendDigits(cachedPrefix, time.hours().count(), 2);
        cachedPrefix += ':';
        appendDigits(cachedPrefix, time.minutes().count(), 2);
        cachedPrefix += ':';
        appendDigits(cachedPrefix, time.seconds().count(), 2);
        cachedSecond = second;
    }
    std::string out;
    out.reserve(32);
    out = cachedPrefix;
    long long frac = (ns - second).count();
    if (frac != 0) {
        int width = 9;
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        out += '.';
        appendDigits(out, frac, width);
    }
    out += 'Z';
    return out;
}

namespace {

void completeInPlace(logRecord& record, std::chrono::system_clock::time_point now) {
    if (record.Schema.empty()) {
        record.Schema = logSchema;
    }
    if (record.Timestamp.empty()) {
        record.Timestamp = formatTimestamp(now);
    }
    if (record.Level.empty()) {
        record.Level = "info";
    }
    if (record.Message.empty()) {
        record.Message = record.Event;
    }
}

}  // namespace

logRecord completeLogRecord(logRecord record, std::chrono::system_clock::time_point now) {
    completeInPlace(record, now);
    return record;
}

logRecord completeLogRecord(logRecord record) {
    completeInPlace(record, std::chrono::system_clock::now());
    return record;
}

void completeLogRecordInPlace(logRecord& record) { completeInPlace(record, std::chrono::system_clock::now()); }

std::string encodeLogLine(const logRecord& r) {
    std::string out;
    out.reserve(256 + r.Path.size() + r.Host.size() + r.Error.size());
    lineEncoder e(out);
    e.text("\"schema\":", r.Schema, true);
    e.text("\"ts\":", r.Timestamp, true);
    e.text("\"level\":", r.Level, true);
    e.text("\"event\":", r.Event, true);
    e.text("\"message\":", r.Message);
    e.text("\"host\":", r.Host);
    e.text("\"method\":", r.Method);
    e.text("\"path\":", r.Path);
    e.integer("\"status\":", r.Status);
    e.integer("\"durationMs\":", r.DurationMs);
    e.text("\"error\":", r.Error);
    e.text("\"listenHost\":", r.ListenHost);
    e.integer("\"listenPort\":", r.ListenPort);
    e.text("\"targetHost\":", r.TargetHost);
    e.integer("\"targetPort\":", r.TargetPort);
    e.text("\"domainSuffix\":", r.DomainSuffix);
    e.ports("\"allowedPorts\":", r.AllowedPorts);
    e.text("\"healthPath\":", r.HealthPath);
    e.finish();
    return out;
}

void writeStructuredLog(int fd, logRecord record) {
    completeInPlace(record, std::chrono::system_clock::now());
    writeAll(fd, encodeLogLine(record));
}

void stdoutLogger(logRecord record) {
    // Completion (the timestamp included) and encoding happen before the lock is
    // taken; the lock covers the one write.
    completeInPlace(record, std::chrono::system_clock::now());
    std::string line = encodeLogLine(record);
    std::lock_guard lock(logMutex);
    writeAll(STDOUT_FILENO, line);
}

void fatal(std::string_view message) {
    logRecord r;
    r.Level = "error";
    r.Event = "fatal";
    r.Message = message;
    r.Error = message;
    writeStructuredLog(STDERR_FILENO, std::move(r));
    std::_Exit(1);
}

}  // namespace pellix
