/*
 * Checks that completing a record fills just the fields still empty, so that a record completed
 * twice keeps the first result.
 */
#include "logging/log_record.hpp"

#include <gtest/gtest.h>

#include "logging/events.hpp"
#include "logging/log_line.hpp"
#include "tests/logging/log_test_time.hpp"

namespace pellix {
namespace {

TEST(completeLogRecord, fillsOnlyEmptyFields) {
    logRecord done;
    completeLogRecord(done, at(1746351012, 5));
    EXPECT_EQ(done.Schema, logSchema);
    EXPECT_EQ(done.Timestamp, "2025-05-04T09:30:12.000000005Z");
    EXPECT_EQ(done.Level, "info");
    EXPECT_EQ(done.Message, "");

    logRecord again = events::requestRejected();
    again.Timestamp = "earlier";
    completeLogRecord(again, at(1, 0));
    completeLogRecord(again, at(2, 0));
    EXPECT_EQ(again.Timestamp, "earlier");
    EXPECT_EQ(again.Level, "warning");
    EXPECT_EQ(again.Message, "request rejected");
    // `completed` works on a copy, and a third instant changes nothing: the first completion left
    // no field for a later one to fill.
    EXPECT_EQ(encodeLogLine(again), encodeLogLine(completed(again, at(3, 0))));
}

}  // namespace
}  // namespace pellix
