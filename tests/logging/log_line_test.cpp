/*
 * Checks how a log record becomes one line of JSON: which characters are escaped, that an escape
 * is found at any offset, and which members are left out. The escaping tests vary just the error
 * text of a tiny record, while the last test fills records through completed and completeLogRecord
 * first, as encodeLogLine itself writes what the record holds. Lines are compared in full, so the
 * order of keys and the closing line feed are part of what is checked.
 */
#include "logging/log_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "logging/events.hpp"
#include "tests/logging/log_test_time.hpp"

namespace pellix {
namespace {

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
        // The loop puts the byte at each of the 24 positions in turn, with plain letters on the
        // remaining ones, so a scan in steps of eight bytes meets it at every offset.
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
    logRecord r = completed(events::websocketUpgrade(), at(1746351012, 0));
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

    // With just an event name set, completing the record supplies the schema, the time, the level
    // "info" and the event name as message.
    logRecord all;
    all.Event = "x";
    // Zero is the value that counts as unset, so a negative number must still be written.
    all.Status = -1;
    all.DurationMs = 7;
    all.ListenPort = 1;
    all.AllowedPorts = std::vector<std::int64_t>{3000, 5173};
    all.HealthPath = "/h";
    completeLogRecord(all, at(0, 0));
    EXPECT_EQ(encodeLogLine(all),
              R"({"schema":"pellix-proxy-log/v1","ts":"1970-01-01T00:00:00Z","level":"info","event":"x","message":"x",)"
              R"("status":-1,"durationMs":7,"listenPort":1,"allowedPorts":[3000,5173],"healthPath":"/h"})"
              "\n");
    // The member takes either a list of ports or a text, and the text is written as a JSON string,
    // not as an array.
    all.AllowedPorts = std::string("*");
    EXPECT_NE(encodeLogLine(all).find(R"("allowedPorts":"*")"), std::string::npos);
}

}  // namespace
}  // namespace pellix
