#include "logging/log_record.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/json_string.hpp"

namespace pellix {
namespace {

// Serialises whole lines on standard output.
std::mutex logMutex;

constexpr std::size_t maxIntSize = 20;  // "-9223372036854775808"

void appendDigits(std::string& out, long long v, int width) {
    char buf[16];
    for (int i = width - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    out.append(buf, static_cast<std::size_t>(width));
}

// Writes "key":value for the fields that are present, joined by commas, into
// room sized by maxLineSize. Keys are passed with their quotes and colon already
// in place ("\"ts\":").
class lineEncoder {
public:
    explicit lineEncoder(char* out) : out_(out) { *out_++ = '{'; }
    void text(std::string_view key, std::string_view value, bool always = false) {
        if (always || !value.empty()) {
            out_ = writeJSONString(key_(key), value);
        }
    }
    void integer(std::string_view key, std::int64_t value) {
        if (value != 0) {
            out_ = writeInt(key_(key), value);
        }
    }
    void ports(std::string_view key, const allowedPortsValue& value) {
        if (auto* s = std::get_if<std::string>(&value)) {
            out_ = writeJSONString(key_(key), *s);
        } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&value)) {
            char* out = key_(key);
            *out++ = '[';
            for (std::size_t i = 0; i < list->size(); ++i) {
                if (i > 0) {
                    *out++ = ',';
                }
                out = writeInt(out, (*list)[i]);
            }
            *out++ = ']';
            out_ = out;
        }
    }
    char* finish() {
        *out_++ = '}';
        *out_++ = '\n';
        return out_;
    }

private:
    static char* writeInt(char* out, std::int64_t v) { return std::to_chars(out, out + maxIntSize, v).ptr; }
    char* key_(std::string_view quotedKey) {
        if (!first_) {
            *out_++ = ',';
        }
        first_ = false;
        std::memcpy(out_, quotedKey.data(), quotedKey.size());
        return out_ += quotedKey.size();
    }
    char* out_;
    bool first_ = true;
};

// The room a record's line may take: its texts at their longest escaped, and a
// fixed part for the braces, keys, commas and integers (under 420 bytes).
std::size_t maxLineSize(const logRecord& r) {
    std::size_t size = 512;
    for (const std::string* text : {&r.Schema, &r.Timestamp, &r.Level, &r.Event, &r.Message, &r.Host, &r.Method,
                                    &r.Path, &r.Error, &r.ListenHost, &r.TargetHost, &r.DomainSuffix, &r.HealthPath}) {
        size += maxJSONStringSize(text->size());
    }
    if (auto* s = std::get_if<std::string>(&r.AllowedPorts)) {
        size += maxJSONStringSize(s->size());
    } else if (auto* list = std::get_if<std::vector<std::int64_t>>(&r.AllowedPorts)) {
        size += 2 + list->size() * (maxIntSize + 1);
    }
    return size;
}

// Writes the line of `r` at `out`, which has room for maxLineSize(r); returns
// the end of the line.
char* writeLogLine(char* out, const logRecord& r) {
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
    return e.finish();
}

void writeAll(int fd, std::string_view line) {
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
    // The whole second and the nanoseconds into it, taken apart in integers: a
    // second before the earliest nanosecond instant has no nanosecond count, so
    // floor<seconds> and a subtraction in nanoseconds would overflow there.
    constexpr std::int64_t perSecond = 1'000'000'000;
    std::int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    seconds second{count / perSecond};
    long long frac = count % perSecond;
    if (frac < 0) {
        second -= seconds{1};
        frac += perSecond;
    }
    // Date and time of day change once a second; each thread keeps the last one.
    // No instant falls in the second the cache starts with.
    thread_local seconds cachedSecond = seconds::min();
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

bool isComplete(const logRecord& record) {
    return !record.Schema.empty() && !record.Timestamp.empty() && !record.Level.empty() && !record.Message.empty();
}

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
    std::string out(maxLineSize(r), '\0');
    out.resize(static_cast<std::size_t>(writeLogLine(out.data(), r) - out.data()));
    return out;
}

void writeStructuredLog(int fd, logRecord record) {
    completeInPlace(record, std::chrono::system_clock::now());
    writeAll(fd, encodeLogLine(record));
}

namespace {

// Writes a complete record's line to standard output. Encoding happens before the
// lock is taken, into room of this thread that grows to the longest line yet; the
// lock covers the one write.
void writeToStdout(const logRecord& record) {
    thread_local std::vector<char> room;
    if (auto need = maxLineSize(record); room.size() < need) {
        room.resize(need);
    }
    char* end = writeLogLine(room.data(), record);
    std::lock_guard lock(logMutex);
    writeAll(STDOUT_FILENO, std::string_view(room.data(), static_cast<std::size_t>(end - room.data())));
}

}  // namespace

// Completion may leave a record incomplete (no event, hence no message), so it is
// done once here and the record written as it then is.
void stdoutLogger(const logRecord& record) {
    if (isComplete(record)) {
        writeToStdout(record);
    } else {
        writeToStdout(completeLogRecord(record));
    }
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
