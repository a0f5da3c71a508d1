/*
 * Checks how text, audience and timestamp claims are turned into strings, mostly through tables of
 * JSON values and wanted results. The table tests parse each value through claimsOf, then look up
 * the claim and format it. Values that do not qualify, and absent claims, must give an empty
 * string rather than an error.
 */
#include "accessdemo/access_claims.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "accessdemo/claims_json.hpp"

namespace pellix {
namespace {

// A parse failure is recorded without ending the test; empty claims are returned so the remaining
// checks can still run.
accessClaims claimsOf(std::string_view json) {
    auto got = parseClaimsJSON(json);
    EXPECT_TRUE(got) << json;
    return got ? got.value() : accessClaims();
}

TEST(stringClaim, readsTextClaimsOnly) {
    // Holds one claim of each JSON kind, plus "sub" and "Sub" to show that keys differing in case
    // stay separate.
    const accessClaims claims = claimsOf(R"({"sub":"  a b ","n":1,"l":["x"],"o":{"x":"y"},"z":null,"e":"","Sub":"X"})");
    struct Case {
        std::string_view key = {};
        std::string_view want = {};
    };
    const Case cases[] = {
        {.key = "sub", .want = "  a b "},  // unchanged, not trimmed
        {.key = "Sub", .want = "X"},       // keys are case-sensitive
        {.key = "SUB", .want = ""},
        {.key = "n", .want = ""},
        {.key = "l", .want = ""},
        {.key = "o", .want = ""},
        {.key = "z", .want = ""},
        {.key = "e", .want = ""},
        {.key = "missing", .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(stringClaim(claims, c.key), c.want);
    }
    // Default-built claims must be readable too, not just parsed ones.
    EXPECT_EQ(stringClaim(accessClaims(), "sub"), "");  // absent map
}

TEST(audienceClaim, formatsTextsAndLists) {
    struct Case {
        std::string_view aud = {};  // JSON of the value
        std::string_view want = {};
    };
    // Top-level list items are joined with ", ", but nested lists and objects use brackets and
    // single spaces. Object keys are sorted by bytes, so "B" precedes "a" and an accented letter
    // follows "z". A bare number, boolean or object gives nothing, though each is written out
    // inside a list.
    const Case cases[] = {
        {.aud = R"("app-tag")", .want = "app-tag"},
        {.aud = R"(" spaced ")", .want = " spaced "},
        {.aud = R"(["a","b"])", .want = "a, b"},
        {.aud = R"(["only"])", .want = "only"},
        {.aud = R"([])", .want = ""},
        {.aud = R"([1000000,true,null])", .want = "1e+06, true, <nil>"},
        {.aud = R"([1.5,false,"",0.0001,0.00001])", .want = "1.5, false, , 0.0001, 1e-05"},
        {.aud = R"([["x",1,[null]],{}])", .want = "[x 1 [<nil>]], map[]"},
        {.aud = R"([{"b":1,"a":[2,"t"],"B":{"k":null}}])", .want = "map[B:map[k:<nil>] a:[2 t] b:1]"},
        {.aud = R"([{"\u00e9":1,"z":2,"":3}])", .want = "map[:3 z:2 \u00e9:1]"},  // byte order of keys
        {.aud = R"(7)", .want = ""},
        {.aud = R"(true)", .want = ""},
        {.aud = R"(null)", .want = ""},
        {.aud = R"({"a":"b"})", .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aud);
        const accessClaims claims = claimsOf("{\"aud\":" + std::string(c.aud) + "}");
        EXPECT_EQ(audienceClaim(findClaim(claims, "aud")), c.want);
    }
    // A null pointer stands for a missing claim.
    EXPECT_EQ(audienceClaim(nullptr), "");
}

TEST(timestampClaim, writesWholeSecondsAsRFC3339) {
    struct Case {
        std::string_view value = {};  // JSON of the value
        std::string_view want = {};
    };
    // Numbers lose their fraction first and must then be above zero, so 0.99 becomes 0 and gives
    // nothing. Text is stricter: an optional plus sign and digits only, so "1.7e9" fails although
    // the number 1.7e9 passes. The dates around the end of February cover leap years 1972 and
    // 2000, and 2100, which is not one.
    const Case cases[] = {
        {.value = "1700000000", .want = "2023-11-14T22:13:20Z"},
        {.value = "1700000000.99", .want = "2023-11-14T22:13:20Z"},  // truncated
        {.value = "1.7e9", .want = "2023-11-14T22:13:20Z"},
        {.value = R"("1700000000")", .want = "2023-11-14T22:13:20Z"},
        {.value = R"("+1700000000")", .want = "2023-11-14T22:13:20Z"},
        {.value = R"("001700000000")", .want = "2023-11-14T22:13:20Z"},
        {.value = "1", .want = "1970-01-01T00:00:01Z"},
        {.value = "951782400", .want = "2000-02-29T00:00:00Z"},
        {.value = "68256000", .want = "1972-03-01T00:00:00Z"},
        {.value = "4107542400", .want = "2100-03-01T00:00:00Z"},
        {.value = "253402300799", .want = "9999-12-31T23:59:59Z"},
        {.value = "0", .want = ""},
        {.value = "-1", .want = ""},
        {.value = "0.99", .want = ""},
        {.value = "-0.5", .want = ""},
        {.value = "1e300", .want = ""},  // beyond 64 bits
        {.value = "-1e300", .want = ""},
        {.value = "9223372036854775808", .want = ""},
        {.value = R"("0")", .want = ""},
        {.value = R"("-5")", .want = ""},
        {.value = R"("1.7e9")", .want = ""},
        {.value = R"("1700000000.5")", .want = ""},
        {.value = R"(" 1700000000")", .want = ""},
        {.value = R"("1700000000 ")", .want = ""},
        {.value = R"("1_700_000_000")", .want = ""},
        {.value = R"("0x10")", .want = ""},
        {.value = R"("+")", .want = ""},
        {.value = R"("+-1")", .want = ""},
        {.value = R"("")", .want = ""},
        {.value = R"("9223372036854775808")", .want = ""},  // overflow
        {.value = "true", .want = ""},
        {.value = "null", .want = ""},
        {.value = "[1700000000]", .want = ""},
        {.value = R"({"s":1700000000})", .want = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const accessClaims claims = claimsOf("{\"iat\":" + std::string(c.value) + "}");
        EXPECT_EQ(timestampClaim(findClaim(claims, "iat")), c.want);
    }
    EXPECT_EQ(timestampClaim(nullptr), "");
}

TEST(timestampClaim, acceptsIntegersAndNeverFailsOnLargeInstants) {
    // Built directly as a 64-bit integer, so the result does not depend on how the JSON parser
    // stores numbers.
    const boost::json::value integer(std::int64_t{1700000000});
    EXPECT_EQ(timestampClaim(&integer), "2023-11-14T22:13:20Z");
    // One second past the last four-digit year: the year grows to five digits instead of being
    // refused.
    const boost::json::value nextYear(std::int64_t{253402300800});
    EXPECT_EQ(timestampClaim(&nextYear), "10000-01-01T00:00:00Z");
    const boost::json::value largest(INT64_MAX);
    EXPECT_FALSE(timestampClaim(&largest).empty());
    // The largest 64-bit value is still accepted as text and must match the integer's result; the
    // table above shows that one more overflows to an empty string.
    const boost::json::value text("9223372036854775807");
    EXPECT_EQ(timestampClaim(&text), timestampClaim(&largest));
}

}  // namespace
}  // namespace pellix
