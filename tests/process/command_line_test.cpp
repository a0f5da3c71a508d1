// What a user sees when starting the binary: help, configuration errors and a
// listener that cannot open.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/json_line.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/usage_text.hpp"

namespace pellix {
namespace {

// RFC 3339 in UTC, the fraction without trailing zeros and without a lone point.
const std::regex timestampForm(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");

// Checks that `err` is exactly one fatal record carrying `message` (or, with
// `prefixOnly`, a message that begins with it).
void expectFatalLine(const std::string& err, std::string_view message, bool prefixOnly = false) {
    // Has to come first: on an empty text size() - 1 wraps around to npos, which is also what find
    // returns, so the next check would pass.
    ASSERT_FALSE(err.empty());
    // The first line end must be the last character. "a\nb\n" has it at 1 where 3 is wanted, and a
    // text without any line end fails as well.
    ASSERT_EQ(err.find('\n'), err.size() - 1) << "not exactly one line: " << err;
    auto line = parseJSONObject(std::string_view(err).substr(0, err.size() - 1));
    ASSERT_TRUE(line) << line.error().text << ": " << err;
    const auto& o = line.value();
    // Compares the whole list, so an additional key fails as much as a missing one.
    EXPECT_EQ(objectKeys(o), (std::vector<std::string>{"schema", "ts", "level", "event", "message", "error"}));
    EXPECT_EQ(stringAt(o, "schema"), "pellix-proxy-log/v1");
    // The whole text has to match, not a part of it. A time ending in "05.12Z" or "05Z" passes,
    // while "05.120Z" fails because the last digit of a fraction must be 1 to 9.
    EXPECT_TRUE(std::regex_match(stringAt(o, "ts"), timestampForm)) << stringAt(o, "ts");
    EXPECT_EQ(stringAt(o, "level"), "error");
    EXPECT_EQ(stringAt(o, "event"), "fatal");
    std::string got = stringAt(o, "message");
    if (prefixOnly) {
        // The bare prefix is not enough; some text must follow it.
        EXPECT_TRUE(got.starts_with(message) && got.size() > message.size()) << got;
    } else {
        EXPECT_EQ(got, message);
    }
    // A fatal record carries the same text under both keys, so with prefixOnly the example at the
    // end has to agree too.
    EXPECT_EQ(stringAt(o, "error"), got);
}

// The usage text with one flag's default replaced, as a set variable shows it.
std::string usageWithDefault(std::string_view builtIn, std::string_view shown) {
    std::string text(usageText);
    // Replaces the first occurrence only, so builtIn must be long enough to pick out one flag. It
    // must also occur in the usage text: otherwise find gives npos and replace throws
    // std::out_of_range, which fails the test.
    text.replace(text.find(builtIn), builtIn.size(), shown);
    return text;
}

TEST(helpRequest, printsUsageOrNothingAndExitsZero) {
    struct Case {
        std::vector<std::string> args = {};
        environmentList env = {};
        std::string stdoutText = {};
    };
    // Help counts wherever it stands among valid flags. The last three spellings leave stdoutText
    // empty: they exit with zero but print nothing. In the case with two variables only one
    // default changes in the expected text, so the second variable must leave the usage as it is.
    const Case cases[] = {
        {.args = {"-h"}, .stdoutText = std::string(usageText)},
        {.args = {"--help"}, .stdoutText = std::string(usageText)},
        {.args = {"-allow-any-host", "--help", "-port", "1"}, .stdoutText = std::string(usageText)},
        // Help wins over a bad setting, which shows as the default.
        {.args = {"-h"},
         .env = {{"DEV_PROXY_PORT", " nonsense "}},
         .stdoutText = usageWithDefault("(default \"18787\")", "(default \" nonsense \")")},
        {.args = {"-h"},
         .env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.example"}},
         .stdoutText = usageWithDefault("required dev host suffix\n", "required dev host suffix (default \"dev.example\")\n")},
        {.args = {"-h"},
         .env = {{"DEV_PROXY_ALLOW_ANY_HOST", " TRUE "}, {"DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET", "1"}},
         .stdoutText = usageWithDefault("allow any Host suffix\n", "allow any Host suffix (default true)\n")},
        {.args = {"-help"}},
        {.args = {"--h"}},
        {.args = {"-h=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
        auto run = runProxyToEnd(c.args, c.env);
        // A binary that did not start has no exit status or output worth comparing, so the case
        // stops here.
        ASSERT_EQ(run.StartError, "");
        EXPECT_EQ(run.ExitStatus, 0);
        EXPECT_EQ(run.Stdout, c.stdoutText);
        EXPECT_EQ(run.Stderr, "");
    }
}

TEST(configurationError, writesOneFatalLineOnStderrAndExitsOne) {
    struct Case {
        std::string_view name = {};
        std::vector<std::string> args = {};
        environmentList env = {};
        std::string_view message = {};
        bool prefixOnly = {};     // the message ends with an example of our choosing
        std::string_view stdoutText = {};  // before the usage text, which follows when set
    };
    // Several values look partly good: "3000,x" fails for its second entry, " , " has a separator
    // but no port, and "[]" is a host with nothing between its brackets. Messages name the
    // DEV_PROXY variable even when the value came from a flag. An unknown flag is named with one
    // dash and without its value, so "--zzz=1" is reported as "-zzz".
    const Case cases[] = {
        {.name = "missing suffix", .message = "DEV_PROXY_DOMAIN_SUFFIX is required, for example ", .prefixOnly = true},
        {.name = "suffix set empty counts as unset",
         .env = {{"DEV_PROXY_DOMAIN_SUFFIX", ""}},
         .message = "DEV_PROXY_DOMAIN_SUFFIX is required, for example ",
         .prefixOnly = true},
        {.name = "port zero",
         .args = {"-allow-any-host", "-port", "0"},
         .message = "DEV_PROXY_PORT must be a TCP port between 1 and 65535"},
        {.name = "port not a number, from the environment",
         .args = {"-allow-any-host"},
         .env = {{"DEV_PROXY_PORT", "80x"}},
         .message = "DEV_PROXY_PORT must be a TCP port between 1 and 65535"},
        {.name = "allowed port not a number",
         .args = {"-allow-any-host", "-allowed-ports", "3000,x"},
         .message = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.name = "no allowed port",
         .args = {"-allow-any-host", "-allowed-ports", " , "},
         .message = "DEV_PROXY_ALLOWED_PORTS must contain at least one port"},
        {.name = "empty host", .args = {"-allow-any-host", "-host", "[]"}, .message = "DEV_PROXY_HOST must not be empty"},
        {.name = "empty target host",
         .args = {"-allow-any-host", "-target-host", "  "},
         .message = "DEV_PROXY_TARGET_HOST must not be empty"},
        {.name = "non-loopback target",
         .args = {"-domain-suffix", "dev.example", "-target-host", "10.0.0.5"},
         .message = "DEV_PROXY_TARGET_HOST must be loopback unless DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET=true"},
        {.name = "worker count not a number",
         .args = {"-allow-any-host"},
         .env = {{"DEV_PROXY_WORKERS", "two"}},
         .message = "DEV_PROXY_WORKERS must be 0 (one thread per CPU) or a number of threads from 1 to 1024"},
        {.name = "inspector memory not a number",
         .args = {"-allow-any-host"},
         .env = {{"DEV_PROXY_INSPECT_MB", "lots"}},
         .message = "DEV_PROXY_INSPECT_MB must be 0 (no record) or a number of MiB from 1 to 4096"},
        {.name = "unknown flag", .args = {"-x"}, .message = "flag provided but not defined: -x"},
        {.name = "flag without its value",
         .args = {"-allow-any-host", "-port"},
         .message = "flag needs an argument: -port"},
        {.name = "bad boolean",
         .args = {"-allow-any-host=yes"},
         .message = "invalid boolean value \"yes\" for -allow-any-host: parse error"},
        {.name = "unknown flag with -h",
         .args = {"-x", "-h"},
         .message = "flag provided but not defined: -x",
         .stdoutText = "flag provided but not defined: -x\n"},
        {.name = "unknown flag with --help after the end of parsing",
         .args = {"--zzz=1", "stop", "--help"},
         .message = "flag provided but not defined: -zzz",
         .stdoutText = "flag provided but not defined: -zzz\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = runProxyToEnd(c.args, c.env);
        ASSERT_EQ(run.StartError, "");
        EXPECT_EQ(run.ExitStatus, 1);
        // Stdout stays empty unless help was asked for along with the unknown flag. Then the error
        // text comes first and the usage after it, yet the exit status is still 1. In the last
        // case "stop" ends the parsing of flags, but the "--help" behind it still brings the
        // usage.
        EXPECT_EQ(run.Stdout, c.stdoutText.empty() ? std::string() : std::string(c.stdoutText) + std::string(usageText));
        expectFatalLine(run.Stderr, c.message, c.prefixOnly);
    }
}

TEST(listener, busyPortIsAnnouncedThenFatal) {
    namespace net = boost::asio;
    // Declared before the acceptor because it must outlive it. It is never run: the acceptor's
    // constructor already opens, binds and listens.
    net::io_context io;
    // Listening, so the proxy's bind fails even with address reuse.
    net::ip::tcp::acceptor holder(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0), false);
    // Port 0 in the endpoint made the kernel choose a free port, so the real number has to be read
    // back. The acceptor lives to the end of the test and keeps that port taken while the proxy
    // runs.
    int port = holder.local_endpoint().port();

    auto run = runProxyToEnd({"-allow-any-host", "-port", std::to_string(port)});
    ASSERT_EQ(run.StartError, "");
    EXPECT_EQ(run.ExitStatus, 1);
    auto lines = completeLines(run.Stdout);
    ASSERT_EQ(lines.size(), 1u) << run.Stdout;
    // Also rules out an unfinished line after the announcement, which the count of complete lines
    // alone may not show.
    EXPECT_EQ(run.Stdout, lines[0] + "\n");
    auto announced = parseJSONObject(lines[0]);
    ASSERT_TRUE(announced) << announced.error().text;
    EXPECT_EQ(stringAt(announced.value(), "event"), "proxy_listening");
    // The announcement names the port that was asked for, although listening on it then fails.
    EXPECT_EQ(announced.value().at("listenPort"), port);

    ASSERT_FALSE(run.Stderr.empty());
    auto fatalLine = parseJSONObject(std::string_view(run.Stderr).substr(0, run.Stderr.size() - 1));
    ASSERT_TRUE(fatalLine) << fatalLine.error().text << ": " << run.Stderr;
    // The wording of a failed bind depends on the system, so it is read from the record instead of
    // being fixed here. Passing it back to expectFatalLine makes that call check the rest: a
    // single line, the keys, the level, and an error equal to the message.
    std::string message = stringAt(fatalLine.value(), "message");
    EXPECT_FALSE(message.empty());
    expectFatalLine(run.Stderr, message);
}

}  // namespace
}  // namespace pellix
