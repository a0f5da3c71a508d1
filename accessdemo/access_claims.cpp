/*
 * Finds claims in a decoded JWT payload and turns them into display text. A caller looks a value
 * up with findClaim and hands the pointer to audienceClaim or timestampClaim, which read nullptr
 * as an empty text, so a missing claim needs no check in between. Values in general form go
 * through appendValue, which calls itself for lists and objects, appends to one shared output
 * string and leaves doubles to appendNumber. Times take another path: claimSeconds reduces the
 * value to whole seconds, then formatRFC3339 writes them. Nothing is kept between calls.
 */
#include "accessdemo/access_claims.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/date_format.hpp"

namespace pellix {
namespace {

std::string_view toStringView(boost::json::string_view text) {
    return {text.data(), text.size()};
}

// The shortest decimal digits that read back as `number`, written plainly when the
// power of ten of the first digit lies in [-4, 6), in exponent form otherwise.
void appendNumber(std::string& out, double number) {
    char buf[64];
    // Without a precision argument to_chars picks the shortest digits that round-trip. Scientific
    // form gives a finite number an 'e', which the search below relies on.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, std::chars_format::scientific);
    if (ec != std::errc()) {
        return;  // cannot happen: 64 bytes hold any double
    }
    std::string_view scientific(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    std::size_t ePos = scientific.find('e');
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is skipped: "1e+06" is read
    // from "06" and gives 6, "1e-05" gives -5.
    std::from_chars(scientific.data() + ePos + 1 + (scientific[ePos + 1] == '+' ? 1 : 0), end, exponent);
    // 999999 has exponent 5 and stays plain, 1000000 becomes "1e+06"; 0.0001 has exponent -4 and
    // stays plain, 0.00001 becomes "1e-05".
    if (exponent < -4 || exponent >= 6) {
        out.append(scientific);  // to_chars writes at least two exponent digits with a sign
        return;
    }
    std::string_view mantissa = scientific.substr(0, ePos);
    if (mantissa.starts_with('-')) {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') {
            digits.push_back(ch);
        }
    }
    // 0.00012 arrives as "1.2e-04": digits "12" and exponent -4, so three zeros follow "0." and
    // the result is "0.00012".
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return;
    }
    auto intDigits = static_cast<std::size_t>(exponent) + 1;
    // 1200 arrives as "1.2e+03": digits "12" with four integer places, so two zeros are added.
    // Zero has the single digit "0" and one place, and comes out as "0".
    if (digits.size() <= intDigits) {
        out.append(digits);
        out.append(intDigits - digits.size(), '0');
        return;
    }
    // 1234.5 has digits "12345" and four integer places, so the point goes after the fourth digit.
    out.append(digits, 0, intDigits);
    out.push_back('.');
    out.append(digits, intDigits);
}

// Goes one call deeper per nesting level, so stack use grows with the depth of the value;
// parseClaimsJSON sets a limit of 10000 levels. An object with b = [1, null] and a = "x" becomes
// "map[a:x b:[1 <nil>]]".
void appendValue(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string:
            out.append(toStringView(value.get_string()));
            return;
        case boost::json::kind::double_:
            appendNumber(out, value.get_double());
            return;
        case boost::json::kind::int64:
            out.append(std::to_string(value.get_int64()));
            return;
        case boost::json::kind::uint64:
            out.append(std::to_string(value.get_uint64()));
            return;
        case boost::json::kind::bool_:
            out.append(value.get_bool() ? "true" : "false");
            return;
        case boost::json::kind::null:
            out.append("<nil>");
            return;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const boost::json::value& element : value.get_array()) {
                if (!first) {
                    out.push_back(' ');
                }
                first = false;
                appendValue(out, element);
            }
            out.push_back(']');
            return;
        }
        case boost::json::kind::object: {
            // Sorting pointers leaves the const object in its own order and copies no member.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(value.get_object().size());
            for (const boost::json::key_value_pair& member : value.get_object()) {
                members.push_back(&member);
            }
            // std::string_view compares bytes as unsigned char.
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
                return toStringView(a->key()) < toStringView(b->key());
            });
            out.append("map[");
            bool first = true;
            for (const auto* member : members) {
                if (!first) {
                    out.push_back(' ');
                }
                first = false;
                out.append(toStringView(member->key()));
                out.push_back(':');
                appendValue(out, member->value());
            }
            out.push_back(']');
            return;
        }
    }
}

// A signed decimal 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    // from_chars takes no plus sign, so it is removed here. The digit check must follow, because
    // "+-1" would otherwise be read as -1.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') {
            return std::nullopt;  // "+" alone, "+-1", "++1"
        }
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Empty text and overflow show up in ec; trailing characters, as in "12x", show up only as an
    // end before the last character.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// Whole seconds, or nullopt when the value has no timestamp reading.
std::optional<std::int64_t> claimSeconds(const boost::json::value& value) {
    // Marks a double outside the int64 range. Being negative, it ends as an empty text in
    // timestampClaim, just as nullopt does.
    constexpr std::int64_t noTimestamp = std::numeric_limits<std::int64_t>::min();
    switch (value.kind()) {
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64:
            // A larger value would turn negative in the cast below.
            if (value.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(value.get_uint64());
        case boost::json::kind::double_: {
            double d = value.get_double();
            // [-2^63, 2^63) is exactly the range that converts without overflow.
            if (std::isnan(d) || d < -0x1p63 || d >= 0x1p63) {
                return noTimestamp;
            }
            return static_cast<std::int64_t>(d);  // truncates toward zero
        }
        // Text must be a plain integer: "1700000000" is accepted, but "1.7e9" is not, although the
        // JSON number 1.7e9 is.
        case boost::json::kind::string:
            return parseInt64(toStringView(value.get_string()));
        default:
            return std::nullopt;
    }
}

std::string formatRFC3339(std::int64_t seconds) {
    std::string out;
    appendRFC3339Seconds(out, seconds);
    out += 'Z';
    return out;
}

}  // namespace

// The pointer leads into `claims` itself, so it is valid only while that map lives and is not
// changed.
const boost::json::value* findClaim(const accessClaims& claims, std::string_view key) {
    if (!claims) {
        return nullptr;
    }
    return claims->if_contains(boost::json::string_view(key.data(), key.size()));
}

std::string stringClaim(const accessClaims& claims, std::string_view key) {
    const boost::json::value* value = findClaim(claims, key);
    // No conversion takes place: a "sub" of 42 gives an empty text, not "42".
    if (value == nullptr || !value->is_string()) {
        return {};
    }
    return std::string(toStringView(value->get_string()));
}

std::string audienceClaim(const boost::json::value* value) {
    if (value == nullptr) {
        return {};
    }
    if (value->is_string()) {
        return std::string(toStringView(value->get_string()));
    }
    if (!value->is_array()) {
        return {};
    }
    std::string out;
    // A flag rather than a test for empty output, so that an empty first element still gets its
    // separator: ["", "a"] gives ", a".
    bool first = true;
    for (const boost::json::value& element : value->get_array()) {
        if (!first) {
            out.append(", ");
        }
        first = false;
        appendValue(out, element);
    }
    return out;
}

std::string timestampClaim(const boost::json::value* value) {
    if (value == nullptr) {
        return {};
    }
    std::optional<std::int64_t> seconds = claimSeconds(*value);
    // Seconds are already truncated here, so 0.9 counts as 0 and gives an empty text.
    if (!seconds || *seconds <= 0) {
        return {};
    }
    return formatRFC3339(*seconds);
}

std::string formatClaimValue(const boost::json::value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

}  // namespace pellix
