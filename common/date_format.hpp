#pragma once
#include <cstdint>
#include <string>

namespace pellix {

// A Unix time taken apart in the proleptic Gregorian calendar, in UTC.
struct civilTime {
    std::int64_t Year = 1970;
    unsigned Month = 1;    // 1 to 12
    unsigned Day = 1;      // 1 to 31
    unsigned Hour = 0;
    unsigned Minute = 0;
    unsigned Second = 0;
    unsigned Weekday = 4;  // 0 is Sunday
};

// The civil time of `unixSeconds`, for every value of it: seconds before 1970 count
// back from the epoch (-1 is 1969-12-31T23:59:59). Pure.
civilTime civilFromUnixSeconds(std::int64_t unixSeconds);

// Appends the date as HTTP writes it, "Tue, 15 Dec 2026 15:23:04 GMT": the bytes
// strftime's "%a, %d %b %Y %H:%M:%S GMT" gives in the C locale, so the year has as
// many digits as it needs and no padding. Pure.
void appendHTTPDate(std::string& out, std::int64_t unixSeconds);

// Appends the date and time of day in RFC 3339 form, without fraction or zone:
// "2026-12-15T15:23:04". The year is printed like printf's "%04lld": four digits at
// least, more when larger. Pure.
void appendRFC3339Seconds(std::string& out, std::int64_t unixSeconds);

}  // namespace pellix
