#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.hpp"

namespace pellix {

// Parses text that must be exactly one JSON object (a log line without its line
// feed, a health body). Members keep the order in which they were written.
Result<boost::json::object> parseJSONObject(std::string_view text);

// The member names of an object, in order.
std::vector<std::string> objectKeys(const boost::json::object& object);

// The string member `key` as text, or "<absent>" or "<not a string>", so that a
// comparison with the expected text fails readably.
std::string stringAt(const boost::json::object& object, std::string_view key);

// Every key a log line may carry, in the order the log writes them.
inline constexpr std::array<std::string_view, 18> logKeyOrder{
    "schema",     "ts",         "level",      "event",      "message",      "host",
    "method",     "path",       "status",     "durationMs", "error",        "listenHost",
    "listenPort", "targetHost", "targetPort", "domainSuffix", "allowedPorts", "healthPath"};

// Empty when every member of `line` is a log key and they come in the order of
// logKeyOrder; otherwise what is wrong.
std::optional<std::string> logKeyOrderError(const boost::json::object& line);

}  // namespace pellix
