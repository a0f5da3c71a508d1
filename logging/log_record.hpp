#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellix {

inline constexpr std::string_view logSchema = "pellix-proxy-log/v1";

// Absent, "*", or the allowed ports ascending.
using allowedPortsValue = std::variant<std::monostate, std::string, std::vector<std::int64_t>>;

// One structured log record; the field order is the key order of its JSON line.
struct logRecord {
    std::string Schema;
    std::string Timestamp;
    std::string Level;
    std::string Event;
    std::string Message;
    std::string Host;
    std::string Method;
    std::string Path;
    std::int64_t Status = 0;
    std::int64_t DurationMs = 0;
    std::string Error;
    std::string ListenHost;
    std::int64_t ListenPort = 0;
    std::string TargetHost;
    std::int64_t TargetPort = 0;
    std::string DomainSuffix;
    allowedPortsValue AllowedPorts;
    std::string HealthPath;
};

// A log sink; receives completed records.
using proxyLogger = void (*)(const logRecord&);

// Fills the empty ones of Schema, Timestamp (from `now`), Level ("info") and
// Message (a copy of Event). Filled fields never change. Pure.
logRecord completeLogRecord(logRecord record, std::chrono::system_clock::time_point now);
logRecord completeLogRecord(logRecord record);
// The same completion, in place, with the current time.
void completeLogRecordInPlace(logRecord& record);

// RFC 3339 in UTC with the fraction's trailing zeros removed (no point when it is
// zero): 2025-05-04T09:30:12.5Z, 2025-05-04T09:30:12Z. Pure.
std::string formatTimestamp(std::chrono::system_clock::time_point t);

// The record's JSON line, ending with one line feed; empty texts and zero integers
// are left out. Pure.
std::string encodeLogLine(const logRecord& record);

// Completes the record and writes its line to `fd` in one write; errors are ignored.
// Takes no lock.
void writeStructuredLog(int fd, logRecord record);

// Writes the record, completed if it is not, to standard output under the
// process-wide log lock.
void stdoutLogger(const logRecord& record);

// Writes the fatal record (message and error both `message`) to standard error and
// exits with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace pellix
