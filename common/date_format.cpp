#include "common/date_format.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace pellix {
namespace {

constexpr std::int64_t secondsPerDay = 86'400;
constexpr std::int64_t daysPerEra = 146'097;  // 400 Gregorian years

// The quotient rounded down, and the remainder that goes with it (never negative).
struct floorDivision {
    std::int64_t quotient;
    std::int64_t remainder;
};

floorDivision divideDown(std::int64_t n, std::int64_t d) {
    std::int64_t q = n / d;
    std::int64_t r = n % d;
    if (r < 0) {
        --q;
        r += d;
    }
    return {q, r};
}

constexpr std::string_view weekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char* writeTwoDigits(char* out, unsigned v) {
    *out++ = static_cast<char>('0' + v / 10);
    *out++ = static_cast<char>('0' + v % 10);
    return out;
}

char* writeTimeOfDay(char* out, const civilTime& t) {
    out = writeTwoDigits(out, t.Hour);
    *out++ = ':';
    out = writeTwoDigits(out, t.Minute);
    *out++ = ':';
    return writeTwoDigits(out, t.Second);
}

// The year as "%04lld" writes it: the sign counts toward the four, and the zeros
// go after it.
char* writePaddedYear(char* out, std::int64_t year) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, year).ptr;
    const char* first = digits;
    if (year < 0) {
        *out++ = '-';
        ++first;
    }
    for (auto width = end - digits; width < 4; ++width) {
        *out++ = '0';
    }
    return std::copy(first, static_cast<const char*>(end), out);
}

// Room for any civilTime's year (at most 12 digits and a sign) and the rest.
constexpr std::size_t dateRoom = 64;

}  // namespace

civilTime civilFromUnixSeconds(std::int64_t unixSeconds) {
    // Days and second of the day rounded down first, so that every value, the least
    // included, stays in range: the day count is then under 2^47.
    auto [days, secondOfDay] = divideDown(unixSeconds, secondsPerDay);
    civilTime t;
    t.Hour = static_cast<unsigned>(secondOfDay / 3600);
    t.Minute = static_cast<unsigned>(secondOfDay / 60 % 60);
    t.Second = static_cast<unsigned>(secondOfDay % 60);
    t.Weekday = static_cast<unsigned>(divideDown(days + 4, 7).remainder);  // 1970-01-01 was a Thursday

    // Counted in eras of 400 years from 0000-03-01, so that the leap day ends a year.
    auto [era, dayOfEraSigned] = divideDown(days + 719'468, daysPerEra);
    const auto dayOfEra = static_cast<unsigned>(dayOfEraSigned);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // March is 0
    t.Day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    t.Month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    t.Year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (t.Month <= 2 ? 1 : 0);
    return t;
}

void appendHTTPDate(std::string& out, std::int64_t unixSeconds) {
    const civilTime t = civilFromUnixSeconds(unixSeconds);
    char buf[dateRoom];
    char* p = buf;
    p = std::copy(weekdayNames[t.Weekday].begin(), weekdayNames[t.Weekday].end(), p);
    *p++ = ',';
    *p++ = ' ';
    p = writeTwoDigits(p, t.Day);
    *p++ = ' ';
    p = std::copy(monthNames[t.Month - 1].begin(), monthNames[t.Month - 1].end(), p);
    *p++ = ' ';
    p = std::to_chars(p, buf + dateRoom, t.Year).ptr;
    *p++ = ' ';
    p = writeTimeOfDay(p, t);
    p = std::copy_n(" GMT", 4, p);
    out.append(buf, p);
}

void appendRFC3339Seconds(std::string& out, std::int64_t unixSeconds) {
    const civilTime t = civilFromUnixSeconds(unixSeconds);
    char buf[dateRoom];
    char* p = writePaddedYear(buf, t.Year);
    *p++ = '-';
    p = writeTwoDigits(p, t.Month);
    *p++ = '-';
    p = writeTwoDigits(p, t.Day);
    *p++ = 'T';
    p = writeTimeOfDay(p, t);
    out.append(buf, p);
}

}  // namespace pellix
