#include "logging/log_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "logging/events.hpp"

namespace pellix {
namespace {

using namespace std::chrono;

system_clock::time_point at(std::int64_t secondsSinceEpoch, std::int64_t nanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secondsSinceEpoch) + nanoseconds(nanos)));
}

TEST(formatTimestamp, trimsTrailingZerosOfTheFraction) {
    struct Case { std::int64_t nanos = {}; std::string_view want = {}; };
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

// Each instant on a thread of its own, so none is formatted from a cache another
// one filled: the first instant of a thread must not find the cache's start value.
TEST(formatTimestamp, writesInstantsAtTheEdgesOfItsRangeAndOfItsCache) {
    struct Case { system_clock::time_point t = {}; std::string_view want = {}; };
    const Case cases[] = {
        {.t = at(-1, 500'000'000), .want = "1969-12-31T23:59:59.5Z"},
        {.t = at(-1, 0), .want = "1969-12-31T23:59:59Z"},
        {.t = system_clock::time_point::min(), .want = "1677-09-21T00:12:43.145224192Z"},
        {.t = system_clock::time_point::max(), .want = "2262-04-11T23:47:16.854775807Z"},
    };
    for (const Case& c : cases) {
        std::string got;
        std::thread([&] { got = formatTimestamp(c.t); }).join();
        EXPECT_EQ(got, c.want);
    }
}

TEST(encodeLogLine, escapesExactlyTheListedCharacters) {
    struct Case { std::string_view text = {}; std::string_view json = {}; };
    const Case cases[] = {
        {.text = "a\"b\\c", .json = R"("a\"b\\c")"},
        {.text = "\b\f\n\r\t", .json = R"("\b\f\n\r\t")"},
        {.text = std::string_view("\x01\x1f\x00", 3), .json = R"("\u0001\u001f\u0000")"},
        {.text = "<a href='x'>&amp;</a>", .json = R"("<a href='x'>&amp;</a>")"},
        {.text = "\u2028\u2029", .json = R"("\u2028\u2029")"},
        {.text = "caf\u00e9 \u65e5\u672c \U0001F600 \x7f", .json = "\"caf\u00e9 \u65e5\u672c \U0001F600 \x7f\""},
        {.text = "bad\xff\xc3(\xed\xa0\x80", .json = R"("bad\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        logRecord r;
        r.Schema = "s";
        r.Timestamp = "t";
        r.Level = "l";
        r.Event = "e";
        r.Error = std::string(c.text);
        EXPECT_EQ(encodeLogLine(r),
                  R"({"schema":"s","ts":"t","level":"l","event":"e","error":)" + std::string(c.json) + "}\n");
    }
}

TEST(encodeLogLine, findsAnEscapeAtAnyPlaceInALongText) {
    // Long plain runs are scanned several bytes at a time: an escape must be
    // found wherever it stands within such a run.
    struct Case { char byte; std::string_view json; };
    const Case cases[] = {{'"', R"(\")"}, {'\\', R"(\\)"}, {'\n', R"(\n)"}, {'\x1f', R"(\u001f)"}, {'\x00', R"(\u0000)"}};
    const std::string plain = "abcdefghijklmnopqrstuvwx";
    for (const Case& c : cases) {
        for (std::size_t at = 0; at < plain.size(); ++at) {
            SCOPED_TRACE(std::string(c.json) + " at " + std::to_string(at));
            std::string text = plain;
            text[at] = c.byte;
            logRecord r;
            r.Schema = "s";
            r.Timestamp = "t";
            r.Level = "l";
            r.Event = "e";
            r.Error = text;
            std::string expected = plain.substr(0, at) + std::string(c.json) + plain.substr(at + 1);
            EXPECT_EQ(encodeLogLine(r), R"({"schema":"s","ts":"t","level":"l","event":"e","error":")" + expected + "\"}\n");
        }
    }
}

TEST(encodeLogLine, omitsEmptyTextsAndZeroIntegersKeepingKeyOrder) {
    logRecord r = completeLogRecord(events::websocketUpgrade(), at(1746351012, 0));
    r.Host = "5173.dev.example";
    r.Method = "GET";
    r.Path = "/ws?x=1";
    r.TargetHost = "127.0.0.1";
    r.TargetPort = 5173;
    EXPECT_EQ(encodeLogLine(r),
              R"({"schema":"pellix-proxy-log/v1","ts":"2025-05-04T09:30:12Z","level":"info","event":"websocket_upgrade",)"
              R"("message":"websocket upgrade proxied","host":"5173.dev.example","method":"GET","path":"/ws?x=1",)"
              R"("targetHost":"127.0.0.1","targetPort":5173})"
              "\n");

    logRecord all;
    all.Event = "x";
    all.Status = -1;
    all.DurationMs = 7;
    all.ListenPort = 1;
    all.AllowedPorts = std::vector<std::int64_t>{3000, 5173};
    all.HealthPath = "/h";
    all = completeLogRecord(all, at(0, 0));
    EXPECT_EQ(encodeLogLine(all),
              R"({"schema":"pellix-proxy-log/v1","ts":"1970-01-01T00:00:00Z","level":"info","event":"x","message":"x",)"
              R"("status":-1,"durationMs":7,"listenPort":1,"allowedPorts":[3000,5173],"healthPath":"/h"})"
              "\n");
    all.AllowedPorts = std::string("*");
    EXPECT_NE(encodeLogLine(all).find(R"("allowedPorts":"*")"), std::string::npos);
}

TEST(completeLogRecord, fillsOnlyEmptyFields) {
    logRecord bare;
    auto done = completeLogRecord(bare, at(1746351012, 5));
    EXPECT_EQ(done.Schema, logSchema);
    EXPECT_EQ(done.Timestamp, "2025-05-04T09:30:12.000000005Z");
    EXPECT_EQ(done.Level, "info");
    EXPECT_EQ(done.Message, "");

    logRecord filled = events::requestRejected();
    filled.Timestamp = "earlier";
    auto again = completeLogRecord(completeLogRecord(filled, at(1, 0)), at(2, 0));
    EXPECT_EQ(again.Timestamp, "earlier");
    EXPECT_EQ(again.Level, "warning");
    EXPECT_EQ(again.Message, "request rejected");
    EXPECT_EQ(encodeLogLine(again), encodeLogLine(completeLogRecord(again, at(3, 0))));
}

TEST(writeStructuredLog, writesOneCompleteLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    logRecord r;
    r.Event = "proxy_listening";
    writeStructuredLog(fds[1], r);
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

// What `log` writes on standard output, read back from a file put in its place.
std::string capturedStdout(const std::function<void()>& log) {
    std::fflush(stdout);
    FILE* file = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    log();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string bytes;
    std::rewind(file);
    for (int ch; (ch = std::fgetc(file)) != EOF;) {
        bytes += static_cast<char>(ch);
    }
    std::fclose(file);
    return bytes;
}

std::vector<std::string> completeLines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        lines.emplace_back(text.substr(0, end));
    }
    return lines;
}

TEST(stdoutLogger, writesEachLineWholeWhateverItsLengthAndCompletesARecordThatIsNot) {
    // A line of texts that all escape to six bytes, then a short one in the same
    // room, then a record to complete.
    logRecord worst = completeLogRecord(events::upstreamError(), at(1, 0));
    worst.Error = std::string(5000, '\x01');
    worst.Path = std::string(3000, '\xff');
    worst.Host = std::string(100, '"');
    worst.AllowedPorts = std::vector<std::int64_t>(50, -9'223'372'036'854'775'807 - 1);
    logRecord shortOne = completeLogRecord(events::requestProxied(), at(2, 0));
    logRecord bare;
    bare.Event = "x";
    logRecord empty;  // completion leaves it without a message
    auto out = capturedStdout([&] {
        stdoutLogger(worst);
        stdoutLogger(shortOne);
        stdoutLogger(bare);
        stdoutLogger(empty);
    });
    auto worstLine = encodeLogLine(worst);
    auto shortLine = encodeLogLine(shortOne);
    ASSERT_TRUE(out.starts_with(worstLine + shortLine)) << out.substr(0, 200);
    EXPECT_GT(worstLine.size(), 6 * 8000u);
    auto last = out.substr(worstLine.size() + shortLine.size());
    EXPECT_TRUE(last.starts_with(R"({"schema":"pellix-proxy-log/v1","ts":")")) << last;
    auto lines = completeLines(last);
    ASSERT_EQ(lines.size(), 2u) << last;
    EXPECT_TRUE(lines[0].ends_with(R"(","level":"info","event":"x","message":"x"})")) << last;
    EXPECT_TRUE(lines[1].ends_with(R"(","level":"info","event":""})")) << last;
}

TEST(fatal, writesTheRecordToStandardErrorAndExitsWithOne) {
    EXPECT_EXIT(fatal("DEV_PROXY_HOST must not be empty"), testing::ExitedWithCode(1),
                R"(\{"schema":"pellix-proxy-log/v1","ts":"[0-9T:.Z-]+","level":"error","event":"fatal",)"
                R"("message":"DEV_PROXY_HOST must not be empty","error":"DEV_PROXY_HOST must not be empty"\})");
}

}  // namespace
}  // namespace pellix
