/*
 * Sends records through the logger into memory sinks, a pipe and a child process's standard error,
 * and checks the lines that come out. A record is completed in place with the logger's clock,
 * encoded and handed to the sink as one line. logAndDiscard also takes the thread's log, whose
 * open batch can hold the line back until it is flushed. Most tests fix the clock, so whole lines
 * can be compared.
 */
#include "logging/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logging/events.hpp"
#include "logging/log_line.hpp"
#include "logging/thread_log.hpp"
#include "tests/logging/log_test_time.hpp"
#include "tests/support/memory_sink.hpp"

namespace pellix {
namespace {

// Cuts the text at each newline and drops what follows the last one, so an unfinished line shows
// up as a missing entry: "a\nb" gives just "a".
std::vector<std::string> completeLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        lines.emplace_back(text.substr(0, end));
    }
    return lines;
}

TEST(proxyLogger, writesEachLineWholeWhateverItsLengthAndCompletesARecordThatIsNot) {
    // A line of texts that all escape to six bytes, then a short one, then a record
    // to complete.
    logRecord worst = completed(events::upstreamError(), at(1, 0));
    worst.Error = std::string(5000, '\x01');
    worst.Path = std::string(3000, '\xff');
    worst.Host = std::string(100, '"');
    // The smallest 64-bit value, at twenty characters the longest such a number gets. It is
    // written as a subtraction because its digits without the sign do not fit a signed 64-bit
    // literal.
    worst.AllowedPorts = std::vector<std::int64_t>(50, -9'223'372'036'854'775'807 - 1);
    logRecord shortOne = completed(events::requestProxied(), at(2, 0));
    logRecord bare;
    bare.Event = "x";
    logRecord empty;  // completion leaves it without a message
    auto sink = std::make_shared<memorySink>();
    proxyLogger logger(sink, [] { return at(1746351012, 500'000'000); });
    // These two can be encoded ahead of the logging because they are already complete: the logger
    // finds nothing to fill in, so its own clock cannot change them.
    auto worstLine = encodeLogLine(worst);
    auto shortLine = encodeLogLine(shortOne);
    // Pointers, so that the logger completes these very records and not copies; the check of
    // `bare` at the end depends on it.
    for (logRecord* record : {&worst, &shortOne, &bare, &empty}) {
        logger(*record);
    }

    std::vector<std::string> written = sink->lines();
    ASSERT_EQ(written.size(), 4u);
    std::string out;
    for (const std::string& line : written) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line.substr(0, 200);
        EXPECT_TRUE(line.ends_with('\n')) << line.substr(0, 200);
        out += line;
    }
    ASSERT_TRUE(out.starts_with(worstLine + shortLine)) << out.substr(0, 200);
    // 5000 and 3000 bytes at six each make 48,000, which the line must pass once its other fields
    // are added.
    EXPECT_GT(worstLine.size(), 6 * 8000u);
    auto last = out.substr(worstLine.size() + shortLine.size());
    EXPECT_TRUE(last.starts_with(R"({"schema":"pellix-proxy-log/v1","ts":")")) << last;
    auto lines = completeLines(last);
    ASSERT_EQ(lines.size(), 2u) << last;
    // An empty message takes the event's text. With the event empty too there is nothing to take,
    // and the member is left out of the line.
    EXPECT_TRUE(lines[0].ends_with(R"(","level":"info","event":"x","message":"x"})")) << last;
    EXPECT_TRUE(lines[1].ends_with(R"(","level":"info","event":""})")) << last;
    // Stamped with the logger's clock, and completed where they are.
    EXPECT_EQ(lines[0],
              R"({"schema":"pellix-proxy-log/v1","ts":"2025-05-04T09:30:12.5Z","level":"info","event":"x","message":"x"})");
    EXPECT_EQ(bare.Timestamp, "2025-05-04T09:30:12.5Z");
}

// A record the caller is done with is logged as the same line, twice in a row
// on one thread, whose kept room must not leak one record's fields into the next.
TEST(proxyLogger, logsADiscardedRecordAsTheSameLine) {
    auto sink = std::make_shared<memorySink>();
    proxyLogger logger(sink, [] { return at(1746351012, 500'000'000); });
    logRecord kept = events::requestProxied();
    kept.Host = "5173.dev.example.com";
    // The plain call gives the line to compare with. The fixed clock stamps the discarded records
    // with the same instant, so nothing in their lines may differ.
    logger(kept);
    threadLog thread;
    for (int i = 0; i < 2; ++i) {
        logRecord discarded = events::requestProxied();
        discarded.Host = "5173.dev.example.com";
        logger.logAndDiscard(discarded, thread);
    }
    // A timestamp already set must also survive this path, after two rounds that took theirs from
    // the clock.
    logRecord stamped = events::requestProxied();
    stamped.Timestamp = "earlier";
    logger.logAndDiscard(stamped, thread);
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2], lines[0]);
    EXPECT_NE(lines[3].find(R"("ts":"earlier")"), std::string::npos) << lines[3];
}

// A thread's lines wait in its batch only when the batch is open on the
// logger's own sink; a logger on another sink writes at once.
TEST(proxyLogger, holdsADiscardedRecordsLineInTheThreadsBatchForItsSinkOnly) {
    auto inner = std::make_shared<memorySink>();
    auto batched = std::make_shared<batchingSink>(inner);
    auto elsewhere = std::make_shared<memorySink>();
    threadLog thread;
    int flushesAsked = 0;
    // The batch is opened on the outer sink, the one the second logger holds, and not on `inner`.
    // The callback gets the counter as its untyped pointer and counts how often a flush is asked
    // for.
    thread.batch.emplace(*batched, [](void* asked) { ++*static_cast<int*>(asked); }, &flushesAsked);
    logRecord other = events::requestProxied();
    proxyLogger(elsewhere).logAndDiscard(other, thread);
    EXPECT_EQ(elsewhere->lines().size(), 1u);
    logRecord held = events::requestProxied();
    proxyLogger(batched).logAndDiscard(held, thread);
    EXPECT_TRUE(inner->lines().empty());
    // The held line asked for one flush, and the line written elsewhere for none. Asking moves
    // nothing by itself: the line reaches `inner` at the explicit flush.
    EXPECT_EQ(flushesAsked, 1);
    thread.batch->flush();
    EXPECT_EQ(inner->lines().size(), 1u);
}

// Without a sink the call does not even complete the record: the event would otherwise have given
// the message its text.
TEST(proxyLogger, withoutASinkIsFalseAndLeavesTheRecordAlone) {
    proxyLogger none;
    EXPECT_FALSE(none);
    EXPECT_TRUE(proxyLogger(std::make_shared<memorySink>()));
    logRecord r;
    r.Event = "x";
    none(r);
    EXPECT_EQ(r.Timestamp, "");
    EXPECT_EQ(r.Message, "");
}

TEST(proxyLogger, writesOneCompleteLineToADescriptorWithTheSystemClock) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    logRecord r;
    r.Event = "proxy_listening";
    proxyLogger(std::make_shared<fdSink>(fds[1]))(r);
    // With the write end closed, the read returns at once even if nothing was written, instead of
    // waiting forever. One short line fits in the pipe, so the write needs no reader beside it.
    close(fds[1]);
    char buf[512];
    auto n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(line.starts_with(R"({"schema":"pellix-proxy-log/v1","ts":")")) << line;
    EXPECT_TRUE(line.ends_with(R"(","level":"info","event":"proxy_listening","message":"proxy_listening"})"
                               "\n"))
        << line;
}

TEST(fatal, writesTheRecordToStandardErrorAndExitsWithOne) {
    // The call ends its process, so the test framework runs it in a child and matches the pattern
    // against that child's standard error. The braces are escaped since a bare one has a meaning
    // of its own in a pattern.
    EXPECT_EXIT(fatal("DEV_PROXY_HOST must not be empty"), testing::ExitedWithCode(1),
                R"(\{"schema":"pellix-proxy-log/v1","ts":"[0-9T:.Z-]+","level":"error","event":"fatal",)"
                R"("message":"DEV_PROXY_HOST must not be empty","error":"DEV_PROXY_HOST must not be empty"\})");
}

}  // namespace
}  // namespace pellix
