#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace pellix {

// The decoded payload of an Access assertion: text keys to dynamic JSON values, every
// number held as a double. Absent (nullopt) after a payload that is JSON null;
// lookups treat an absent map like an empty one.
using accessClaims = std::optional<boost::json::object>;

// The value under `key` (exact, case-sensitive), or nullptr. Pure.
const boost::json::value* findClaim(const accessClaims& claims, std::string_view key);

// The text under `key`, unchanged; empty when the map or key is absent or the value
// is not a JSON text. Pure.
std::string stringClaim(const accessClaims& claims, std::string_view key);

// An audience for display: a text as it is, a list as its elements in the general
// value format joined by ", "; empty for anything else or nullptr. Pure.
std::string audienceClaim(const boost::json::value* value);

// A Unix time in seconds, from a number (truncated toward zero) or a decimal integer
// text, as RFC 3339 UTC with whole seconds ("2023-11-14T22:13:20Z"). Empty for other
// kinds, nullptr, unparsable texts and instants at or before 1970-01-01T00:00:00Z.
// Years past 9999 are written with more digits. Pure.
std::string timestampClaim(const boost::json::value* value);

// The general display form of a dynamic value: texts bare, numbers in their shortest
// round-trip form (exponent form below 1e-4 and from 1e+06 on, e.g. "1e+06"), "true"
// and "false", "<nil>" for null, lists as "[a b]" and objects as "map[k:v k2:v2]"
// with keys in ascending byte order. Pure.
std::string formatClaimValue(const boost::json::value& value);

}  // namespace pellix
