/*
 * Compares the text of fixed instants with the expected UTC form, down to the nanosecond.
 */
#include "logging/timestamp.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/logging/log_test_time.hpp"

namespace pellix {
namespace {

using std::chrono::system_clock;

TEST(formatTimestamp, trimsTrailingZerosOfTheFraction) {
    struct Case { std::int64_t nanos = {}; std::string_view want = {}; };
    // Only zeros at the end go: 1 nanosecond keeps its eight leading zeros, 123'456'000 stops
    // after the 6, and 0 drops the point as well.
    const Case cases[] = {
        {.nanos = 0, .want = "2025-05-04T09:30:12Z"},
        {.nanos = 500'000'000, .want = "2025-05-04T09:30:12.5Z"},
        {.nanos = 123'456'789, .want = "2025-05-04T09:30:12.123456789Z"},
        {.nanos = 123'456'000, .want = "2025-05-04T09:30:12.123456Z"},
        {.nanos = 1, .want = "2025-05-04T09:30:12.000000001Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatTimestamp(at(1746351012, c.nanos)), c.want);
    }
}

TEST(formatTimestamp, writesInstantsAtTheEdgesOfItsRange) {
    struct Case { system_clock::time_point t = {}; std::string_view want = {}; };
    // Before 1970 the fraction still counts forward: second -1 plus 500'000'000 nanoseconds is
    // half a second before the epoch. The last two rows expect a clock that counts nanoseconds in
    // 64 bits.
    const Case cases[] = {
        {.t = at(-1, 500'000'000), .want = "1969-12-31T23:59:59.5Z"},
        {.t = at(-1, 0), .want = "1969-12-31T23:59:59Z"},
        {.t = system_clock::time_point::min(), .want = "1677-09-21T00:12:43.145224192Z"},
        {.t = system_clock::time_point::max(), .want = "2262-04-11T23:47:16.854775807Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatTimestamp(c.t), c.want);
    }
}

}  // namespace
}  // namespace pellix
