#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellix {

struct timestampCache;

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

// Fills the empty ones of Schema, Timestamp (from `now`), Level ("info") and
// Message (a copy of Event), in place. Filled fields never change, so completing
// twice changes nothing. Pure: the caller reads the clock (and may lend the
// time's second, see appendTimestamp).
void completeLogRecord(logRecord& record, std::chrono::system_clock::time_point now,
                       timestampCache* cache = nullptr);

}  // namespace pellix
