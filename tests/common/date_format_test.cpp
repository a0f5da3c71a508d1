#include "common/date_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

namespace pellix {
namespace {

std::string rfc3339Seconds(std::int64_t unixSeconds) {
    std::string out = "<";  // appended to, never replaced
    appendRFC3339Seconds(out, unixSeconds);
    return out.substr(1);
}

std::string httpDate(std::int64_t unixSeconds) {
    std::string out = "<";
    appendHTTPDate(out, unixSeconds);
    return out.substr(1);
}

TEST(dateFormat, writesBothFormsAcrossTheWholeRange) {
    struct Case { std::int64_t seconds = {}; std::string_view rfc3339 = {}; std::string_view http = {}; };
    const Case cases[] = {
        {.seconds = 0, .rfc3339 = "1970-01-01T00:00:00", .http = "Thu, 01 Jan 1970 00:00:00 GMT"},
        {.seconds = -1, .rfc3339 = "1969-12-31T23:59:59", .http = "Wed, 31 Dec 1969 23:59:59 GMT"},
        {.seconds = 1797348184, .rfc3339 = "2026-12-15T15:23:04", .http = "Tue, 15 Dec 2026 15:23:04 GMT"},
        // Leap days: every fourth year, not 1900, but 2000.
        {.seconds = 1709164800, .rfc3339 = "2024-02-29T00:00:00", .http = "Thu, 29 Feb 2024 00:00:00 GMT"},
        {.seconds = 951868799, .rfc3339 = "2000-02-29T23:59:59", .http = "Tue, 29 Feb 2000 23:59:59 GMT"},
        {.seconds = -2203891201, .rfc3339 = "1900-02-28T23:59:59", .http = "Wed, 28 Feb 1900 23:59:59 GMT"},
        {.seconds = -2203891200, .rfc3339 = "1900-03-01T00:00:00", .http = "Thu, 01 Mar 1900 00:00:00 GMT"},
        // The seconds of the least and greatest nanosecond instants.
        {.seconds = -9223372037, .rfc3339 = "1677-09-21T00:12:43", .http = "Tue, 21 Sep 1677 00:12:43 GMT"},
        {.seconds = 9223372036, .rfc3339 = "2262-04-11T23:47:16", .http = "Fri, 11 Apr 2262 23:47:16 GMT"},
        // Years of other widths: padded to four only in RFC 3339, signed in both.
        {.seconds = 253402300799, .rfc3339 = "9999-12-31T23:59:59", .http = "Fri, 31 Dec 9999 23:59:59 GMT"},
        {.seconds = 253402300800, .rfc3339 = "10000-01-01T00:00:00", .http = "Sat, 01 Jan 10000 00:00:00 GMT"},
        {.seconds = -30610224001, .rfc3339 = "0999-12-31T23:59:59", .http = "Tue, 31 Dec 999 23:59:59 GMT"},
        {.seconds = -62167219201, .rfc3339 = "-001-12-31T23:59:59", .http = "Fri, 31 Dec -1 23:59:59 GMT"},
        // Past what gmtime_r takes: worked out from it 400-year cycles nearer.
        {.seconds = std::numeric_limits<std::int64_t>::max(),
         .rfc3339 = "292277026596-12-04T15:30:07",
         .http = "Sun, 04 Dec 292277026596 15:30:07 GMT"},
        {.seconds = std::numeric_limits<std::int64_t>::min(),
         .rfc3339 = "-292277022657-01-27T08:29:52",
         .http = "Sun, 27 Jan -292277022657 08:29:52 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(rfc3339Seconds(c.seconds), c.rfc3339);
        EXPECT_EQ(httpDate(c.seconds), c.http);
    }
}

// Every weekday and month name, times of day and year lengths, in steps that are
// no whole number of days, over the span gmtime_r covers near and far.
TEST(dateFormat, agreesWithGmtimeAndStrftime) {
    struct Span { std::int64_t from = {}; std::int64_t to = {}; std::int64_t step = {}; };
    const Span spans[] = {
        {.from = -(std::int64_t{1} << 36), .to = std::int64_t{1} << 36, .step = 6'871'951},
        {.from = -67'767'976'233'316'800, .to = 67'767'976'233'316'800, .step = 6'776'797'623'339},
    };
    for (const Span& span : spans) {
        for (std::int64_t s = span.from; s <= span.to; s += span.step) {
            std::time_t t = s;
            std::tm tm{};
            ASSERT_NE(gmtime_r(&t, &tm), nullptr) << s;
            char http[64];
            std::strftime(http, sizeof http, "%a, %d %b %Y %H:%M:%S GMT", &tm);
            char rfc3339[64];
            std::snprintf(rfc3339, sizeof rfc3339, "%04lld-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900LL,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            ASSERT_EQ(httpDate(s), http) << s;
            ASSERT_EQ(rfc3339Seconds(s), rfc3339) << s;
        }
    }
}

}  // namespace
}  // namespace pellix
