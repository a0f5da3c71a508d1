/*
 * Feeds readConfig literal arguments, an environment held in a map and a string stream, then
 * checks the returned configuration or error and the text written. Calls mostly go through read,
 * which wraps the map with lookupIn and returns the result beside the output; the tests on lookup
 * order and on a throwing lookup supply their own function and call readConfig directly. The tests
 * are largely tables whose rows state just what differs from the defaults of their Case struct.
 * Taken together they pin down precedence (flag, then environment, then built-in default), the
 * order of the checks and when usage is printed. parseBoolean and hasHelpArg are tested alone at
 * the end.
 */
#include "config/read_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/usage_text.hpp"

namespace pellix {
namespace {

using envMap = std::map<std::string, std::string, std::less<>>;

// The returned function refers to the map and does not copy it, so the map must outlive every
// lookup. In read that holds even for the default argument, a temporary that lives until the call
// to read is over.
envLookup lookupIn(const envMap& env) {
    return [&env](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        // An absent name gives nullopt and a name set to "" gives an empty string. The two stay
        // distinct here, so rows can show that readConfig treats them alike.
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    };
}

// Keeps the printed text next to the result, because an error that is returned and an error that
// is printed are separate behaviours and the tests check both.
struct run {
    Result<proxyConfig> config;
    std::string out;
};

run read(const std::vector<std::string>& args, const envMap& env = {}) {
    std::ostringstream out;
    // The stream is read after readConfig has returned, so out holds all it wrote, on success and
    // on failure alike.
    auto config = readConfig(args, lookupIn(env), out);
    return {std::move(config), out.str()};
}

// Expected messages are compared whole, so a change of wording in readConfig must be made here
// too. The views refer to string literals, which last for the whole program.
constexpr std::string_view suffixRequired = "DEV_PROXY_DOMAIN_SUFFIX is required, for example dev.example.com";
constexpr std::string_view notLoopback =
    "DEV_PROXY_TARGET_HOST must be loopback unless DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET=true";
constexpr std::string_view badPort = "DEV_PROXY_PORT must be a TCP port between 1 and 65535";
constexpr std::string_view badAllowedPort = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535";

// The suffix error alone does not show that the later loopback check passes. The second read lifts
// the suffix requirement with -allow-any-host, so the built-in target host has to get through that
// check as well.
TEST(readConfig, builtInDefaultsPassEveryCheckButTheSuffix) {
    auto got = read({});
    ASSERT_FALSE(got.config);
    EXPECT_EQ(got.config.error().text, suffixRequired);
    EXPECT_EQ(got.config.error().kind, ErrorKind::plain);

    got = read({"-allow-any-host"});
    ASSERT_TRUE(got.config) << got.config.error().text;
    // This refers into got, so got must not be assigned again while c is in use.
    const proxyConfig& c = got.config.value();
    EXPECT_EQ(c.ListenHost, "127.0.0.1");
    EXPECT_EQ(c.ListenPort, 18787);
    EXPECT_EQ(c.TargetHost, "127.0.0.1");
    EXPECT_EQ(c.DomainSuffix, "");
    EXPECT_TRUE(c.AllowAnyHost);
    EXPECT_FALSE(c.AllowNonLoopbackTarget);
    EXPECT_FALSE(c.AllowedPorts.Any);
    EXPECT_EQ(c.AllowedPorts.SortedValues(), (std::vector<int>{3000, 5173, 8000, 8080}));
    EXPECT_EQ(got.out, "");
}

TEST(readConfig, combinesFlagsEnvironmentAndDefaults) {
    // The field defaults are the built-in configuration plus the suffix "dev.test". A row that
    // sets just .env = suffix therefore checks that nothing else moved, and a row that does
    // without a suffix has to say .domainSuffix = "" itself.
    struct Case {
        std::vector<std::string> args = {};
        envMap env = {};
        std::string_view error = {};  // empty: success with the fields below
        std::string_view listenHost = "127.0.0.1";
        int listenPort = 18787;
        std::string_view targetHost = "127.0.0.1";
        std::string_view domainSuffix = "dev.test";
        bool allowAnyHost = false;
        bool allowNonLoopbackTarget = false;
        std::string_view ports = "3000,5173,8000,8080";
    };
    // Setting .env replaces the whole map, so a row that needs another variable repeats the suffix
    // entry.
    const envMap suffix = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"}};
    // Some rows turn on small parsing rules. A boolean flag takes a value only after "=", so in
    // "-allow-any-host false -port 1" the word "false" is the first non-flag and the port stays
    // 18787. A string flag takes the next argument whatever it looks like, so "-host -h" listens
    // on "-h". One trailing dot is removed, not all: "localhost.." becomes "localhost.". Port
    // lists are sorted and lose duplicates: "8080,3000,8080" becomes "3000,8080". A bad
    // environment value does no harm once a flag overrides it, as with "abc" and "-port 80".
    const Case cases[] = {
        {.env = suffix},
        {.args = {"--domain-suffix=Dev.Test."}},
        {.args = {"-domain-suffix", "dev.test", "-port", "9000", "-host", "0.0.0.0"},
         .listenHost = "0.0.0.0", .listenPort = 9000},
        // Environment defaults; an empty variable counts as unset; flags win.
        {.env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"}, {"DEV_PROXY_PORT", ""}}},
        {.env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"}, {"DEV_PROXY_PORT", " 9000 "}}, .listenPort = 9000},
        {.args = {"-port", "80"}, .env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"}, {"DEV_PROXY_PORT", "abc"}},
         .listenPort = 80},
        {.env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"},
                 {"DEV_PROXY_HOST", "::1"},
                 {"DEV_PROXY_TARGET_HOST", "LOCALHOST"},
                 {"DEV_PROXY_ALLOWED_PORTS", " * "},
                 {"DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET", "True"}},
         .listenHost = "::1", .targetHost = "localhost", .allowNonLoopbackTarget = true, .ports = "*"},
        {.args = {"-allowed-ports", "8080,3000,8080"}, .env = suffix, .ports = "3000,8080"},
        // Boolean environment values: only "true" in any case counts.
        {.env = {{"DEV_PROXY_ALLOW_ANY_HOST", " TRUE "}}, .domainSuffix = "", .allowAnyHost = true},
        {.env = {{"DEV_PROXY_ALLOW_ANY_HOST", "1"}}, .error = suffixRequired},
        {.env = {{"DEV_PROXY_ALLOW_ANY_HOST", "yes"}}, .error = suffixRequired},
        {.args = {"-allow-any-host=false"}, .env = {{"DEV_PROXY_ALLOW_ANY_HOST", "true"}}, .error = suffixRequired},
        {.args = {"-allow-any-host=1"}, .domainSuffix = "", .allowAnyHost = true},
        {.args = {"-allow-any-host=yes"}, .error = "invalid boolean value \"yes\" for -allow-any-host: parse error"},
        // Parsing stops at the first non-flag.
        {.args = {"-allow-any-host", "false", "-port", "1"}, .domainSuffix = "", .allowAnyHost = true},
        {.args = {"serve", "-port", "1"}, .env = suffix},
        {.args = {"-host", "-h"}, .env = suffix, .listenHost = "-h"},
        // Hosts in normal form, and the loopback test on the target.
        {.args = {"-host", "::1"}, .env = suffix, .listenHost = "::1"},
        {.args = {"-host", "[::1]:80"}, .env = suffix, .listenHost = "::1"},
        {.args = {"-target-host", "[::1]"}, .env = suffix, .targetHost = "::1"},
        {.args = {"-target-host", "localhost.."}, .env = suffix, .targetHost = "localhost."},
        {.args = {"-target-host", "127.0.0.2"}, .env = suffix, .error = notLoopback},
        {.args = {"-target-host", "10.0.0.5"}, .env = suffix, .error = notLoopback},
        {.args = {"-target-host", "10.0.0.5", "-allow-non-loopback-target"}, .env = suffix,
         .targetHost = "10.0.0.5", .allowNonLoopbackTarget = true},
        {.args = {"-host", " \t "}, .env = suffix, .error = "DEV_PROXY_HOST must not be empty"},
        {.args = {"-host", "[]"}, .env = suffix, .error = "DEV_PROXY_HOST must not be empty"},
        {.env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"}, {"DEV_PROXY_TARGET_HOST", "."}},
         .error = "DEV_PROXY_TARGET_HOST must not be empty"},
        // Port values, named after the variable even when they come from a flag.
        {.args = {"-port", "0"}, .env = suffix, .error = badPort},
        {.args = {"-port", "65536"}, .env = suffix, .error = badPort},
        {.args = {"-port", "80x"}, .env = suffix, .error = badPort},
        {.args = {"-port="}, .env = suffix, .error = badPort},
        {.args = {"-port", "+8080"}, .env = suffix, .listenPort = 8080},
        {.args = {"-port", "08080"}, .env = suffix, .listenPort = 8080},
        {.args = {"-port", "65535"}, .env = suffix, .listenPort = 65535},
        {.args = {"-allowed-ports", "*,3000"}, .env = suffix, .error = badAllowedPort},
        {.args = {"-allowed-ports", ","}, .env = suffix,
         .error = "DEV_PROXY_ALLOWED_PORTS must contain at least one port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
        auto got = read(c.args, c.env);
        // Checked before the split into failure and success: configuration errors are returned and
        // not printed. The "-host -h" row also shows that a help word among the arguments prints
        // nothing when parsing succeeds.
        EXPECT_EQ(got.out, "");
        if (!c.error.empty()) {
            // ASSERT leaves the whole test, so after a failure here the later rows do not run; the
            // trace tells which row it was.
            ASSERT_FALSE(got.config);
            EXPECT_EQ(got.config.error().text, c.error);
            EXPECT_EQ(got.config.error().kind, ErrorKind::plain);
            continue;
        }
        ASSERT_TRUE(got.config) << got.config.error().text;
        const proxyConfig& config = got.config.value();
        EXPECT_EQ(config.ListenHost, c.listenHost);
        EXPECT_EQ(config.ListenPort, c.listenPort);
        EXPECT_EQ(config.TargetHost, c.targetHost);
        EXPECT_EQ(config.DomainSuffix, c.domainSuffix);
        EXPECT_EQ(config.AllowAnyHost, c.allowAnyHost);
        EXPECT_EQ(config.AllowNonLoopbackTarget, c.allowNonLoopbackTarget);
        // Comparing the text form lets one column cover both a list of ports and "*".
        EXPECT_EQ(config.AllowedPorts.String(), c.ports);
    }
}

// Four variables are bad at once and the suffix is missing, so the message returned shows which
// check ran first. The order is flag parsing, port, allowed ports, listen host, target host,
// suffix, loopback.
TEST(readConfig, reportsOnlyTheFirstFailingCheck) {
    envMap env = {
        {"DEV_PROXY_PORT", "0"},
        {"DEV_PROXY_ALLOWED_PORTS", "x"},
        {"DEV_PROXY_HOST", " "},
        {"DEV_PROXY_TARGET_HOST", " "},
        {"DEV_PROXY_ALLOW_ANY_HOST", "false"},
    };
    // Each step repairs the failure before it; the last one is the loopback test.
    struct Case { std::vector<std::string> args = {}; std::string_view error = {}; };
    // Rows depend on those above them: each keeps the earlier repairs and adds one flag.
    // "-target-host=t" ends the complaint about an empty target but is not loopback, and that
    // shows only once -allow-any-host has settled the suffix.
    const Case cases[] = {
        {.args = {"-h"}, .error = "flag: help requested"},  // help wins over every check
        {.args = {"-x"}, .error = "flag provided but not defined: -x"},
        {.args = {}, .error = badPort},
        {.args = {"-port=1"}, .error = badAllowedPort},
        {.args = {"-port=1", "-allowed-ports=1"}, .error = "DEV_PROXY_HOST must not be empty"},
        {.args = {"-port=1", "-allowed-ports=1", "-host=h"}, .error = "DEV_PROXY_TARGET_HOST must not be empty"},
        {.args = {"-port=1", "-allowed-ports=1", "-host=h", "-target-host=t"}, .error = suffixRequired},
        {.args = {"-port=1", "-allowed-ports=1", "-host=h", "-target-host=t", "-allow-any-host"},
         .error = notLoopback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto got = read(c.args, env);
        ASSERT_FALSE(got.config);
        EXPECT_EQ(got.config.error().text, c.error);
    }
}

// Two separate things decide the outcome: whether flag parsing fails, and whether the scan finds
// "-h" or "--help" among the arguments. Usage is written when both hold.
TEST(readConfig, writesUsageOnlyWhenHelpIsAskedFor) {
    struct Case {
        std::vector<std::string> args = {};
        bool help = false;
        std::string_view error = {};  // with help false
        std::string out = {};
    };
    const std::string usage(usageText);
    // "-help" and "--h" count as help for the parser but not for the scan, so they give the help
    // error with no text. With "-x -h" parsing fails at -x and the scan sees -h, so the message
    // and the usage are both printed. In the last row parsing stops at "serve" without failing, so
    // the port check decides and nothing is printed.
    const Case cases[] = {
        {.args = {"-h"}, .help = true, .out = usage},
        {.args = {"--help"}, .help = true, .out = usage},
        {.args = {"-help"}, .help = true},
        {.args = {"--h"}, .help = true},
        {.args = {"-h=1"}, .help = true},
        {.args = {"-x"}, .error = "flag provided but not defined: -x"},
        {.args = {"-x", "-h"}, .error = "flag provided but not defined: -x",
         .out = "flag provided but not defined: -x\n" + usage},
        // Seen by the scan but never reached by parsing.
        {.args = {"-port", "0", "serve", "--help"}, .error = badPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The environment is empty, so the last row lacks a suffix too; badPort is reported
        // because the port is checked earlier.
        auto got = read(c.args);
        ASSERT_FALSE(got.config);
        if (c.help) {
            EXPECT_EQ(got.config.error().kind, ErrorKind::helpRequested);
            EXPECT_EQ(got.config.error().text, "flag: help requested");
        } else {
            EXPECT_EQ(got.config.error().kind, ErrorKind::plain);
            EXPECT_EQ(got.config.error().text, c.error);
        }
        EXPECT_EQ(got.out, c.out);
    }
}

TEST(readConfig, usageShowsEnvironmentDefaultsQuoted) {
    envMap env = {
        {"DEV_PROXY_HOST", " 0.0.0.0 "},
        {"DEV_PROXY_PORT", ""},
        {"DEV_PROXY_TARGET_HOST", "a\"b\tc"},
        {"DEV_PROXY_DOMAIN_SUFFIX", "dev.test"},
        {"DEV_PROXY_ALLOWED_PORTS", "*"},
        {"DEV_PROXY_ALLOW_ANY_HOST", "true"},
        {"DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET", "1"},
    };
    // Values parsed before the help request do not show; defaults do.
    auto got = read({"-port", "1", "-allow-any-host=false", "-h"}, env);
    ASSERT_FALSE(got.config);
    EXPECT_EQ(got.config.error().kind, ErrorKind::helpRequested);
    // The whole text is compared, including the order of the flags by name and the tab before each
    // description. In the last line the quote and the tab of the value appear as backslash
    // escapes, so the output there contains no raw tab from the value.
    EXPECT_EQ(got.out,
              "Usage of ruma-pellix-proxy:\n"
              "  -allow-any-host\n"
              "    \tallow any Host suffix (default true)\n"
              "  -allow-non-loopback-target\n"
              "    \tallow non-loopback upstream target host\n"
              "  -allowed-ports string\n"
              "    \tcomma-separated allowed upstream ports, or * (default \"*\")\n"
              "  -domain-suffix string\n"
              "    \trequired dev host suffix (default \"dev.test\")\n"
              "  -host string\n"
              "    \tproxy listen host (default \" 0.0.0.0 \")\n"
              "  -port string\n"
              "    \tproxy listen port (default \"18787\")\n"
              "  -target-host string\n"
              "    \tupstream target host (default \"a\\\"b\\tc\")\n");
}

TEST(readConfig, looksEachVariableUpOnceInTableOrder) {
    std::vector<std::string> asked;
    // The name is copied into asked, so the record does not depend on how long the caller's view
    // lives. Answering nullopt leaves every setting to its flag or built-in default.
    envLookup env = [&asked](std::string_view name) -> std::optional<std::string> {
        asked.emplace_back(name);
        return std::nullopt;
    };
    std::ostringstream out;
    (void)readConfig({"-port", "1", "-allow-any-host"}, env, out);
    // One comparison covers order, count and completeness. DEV_PROXY_PORT is in the list although
    // -port is given: a flag overrides the value found but does not prevent the lookup.
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "DEV_PROXY_HOST", "DEV_PROXY_PORT", "DEV_PROXY_TARGET_HOST", "DEV_PROXY_DOMAIN_SUFFIX",
                         "DEV_PROXY_ALLOWED_PORTS", "DEV_PROXY_ALLOW_ANY_HOST",
                         "DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET", "DEV_PROXY_WORKERS", "DEV_PROXY_INSPECT_MB"}));
}

// DEV_PROXY_WORKERS has no flag: the flag set and its usage text stay as they
// are, and a value that is not a count is a configuration error of its own.
TEST(readConfig, takesTheWorkerCountFromTheEnvironmentOnly) {
    constexpr std::string_view badWorkers =
        "DEV_PROXY_WORKERS must be 0 (one thread per CPU) or a number of threads from 1 to 1024";
    struct Case {
        std::optional<std::string> value;
        int workers = 0;  // with no error
        std::string_view error = {};
    };
    // Unset and "" give 1, while "0" is kept as 0. Emptiness is judged before trimming, so " " is
    // an error although " 4\n" is 4. Leading zeros are accepted but a plus sign is not, unlike
    // -port, which takes "+8080". The eleven-digit row is beyond a 32-bit int and must be refused,
    // not wrapped into range.
    const Case cases[] = {
        {std::nullopt, 1}, {"", 1},    {"0", 0},          {"1", 1},          {" 4\n", 4},
        {"0002", 2},       {"1024", 1024},
        {"1025", 0, badWorkers}, {"-1", 0, badWorkers},  {"+2", 0, badWorkers}, {"two", 0, badWorkers},
        {"1.5", 0, badWorkers},  {"2 2", 0, badWorkers}, {" ", 0, badWorkers},  {"99999999999", 0, badWorkers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        envMap env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.example"}};
        // The variable is added only when the row has a value, which keeps the unset row different
        // from the empty one.
        if (c.value) {
            env.emplace("DEV_PROXY_WORKERS", *c.value);
        }
        auto got = read({}, env);
        if (c.error.empty()) {
            ASSERT_TRUE(got.config) << got.config.error().text;
            EXPECT_EQ(got.config.value().Workers, c.workers);
        } else {
            ASSERT_FALSE(got.config);
            EXPECT_EQ(got.config.error().text, c.error);
        }
    }
    // The suffix is valid here, so the unknown flag is the one thing left to complain about.
    EXPECT_EQ(read({"-workers", "2"}, {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.example"}}).config.error().text,
              "flag provided but not defined: -workers");
}

// DEV_PROXY_INSPECT_MB, the memory of the record of recent exchanges, has no
// flag either.
TEST(readConfig, takesTheInspectorsMemoryFromTheEnvironmentOnly) {
    constexpr std::string_view bad = "DEV_PROXY_INSPECT_MB must be 0 (no record) or a number of MiB from 1 to 4096";
    struct Case {
        std::optional<std::string> value;
        int mb = 0;  // with no error
        std::string_view error = {};
    };
    // Same rules as for the worker count, with 16 as the default and 4096 as the highest value.
    // The number must be plain digits: a unit as in "16M" or an exponent as in "1e3" is an error,
    // not a number cut short at 16 or 1.
    const Case cases[] = {
        {std::nullopt, 16}, {"", 16}, {"0", 0}, {" 1\t", 1}, {"4096", 4096},
        {"4097", 0, bad},   {"-1", 0, bad}, {"16M", 0, bad}, {"1e3", 0, bad}, {" ", 0, bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        envMap env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.example"}};
        if (c.value) {
            env.emplace("DEV_PROXY_INSPECT_MB", *c.value);
        }
        auto got = read({}, env);
        if (c.error.empty()) {
            ASSERT_TRUE(got.config) << got.config.error().text;
            EXPECT_EQ(got.config.value().InspectMB, c.mb);
        } else {
            ASSERT_FALSE(got.config);
            EXPECT_EQ(got.config.error().text, c.error);
        }
    }
}

// The exception must not leave readConfig; it has to come back as an ordinary error. Only the kind
// is fixed, so the wording is free to change.
TEST(readConfig, turnsAThrowingLookupIntoAnError) {
    envLookup env = [](std::string_view) -> std::optional<std::string> { throw std::runtime_error("boom"); };
    std::ostringstream out;
    auto got = readConfig({}, env, out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::plain);
}

TEST(parseBoolean, isTrueOnlyForTrueInAnyCase) {
    struct Case { std::string_view value = {}; bool result = {}; };
    // Trimming covers Unicode spaces such as U+00A0 and U+3000, but a space inside the word makes
    // it false. "1" is false here although "-allow-any-host=1" is accepted as true: flag values
    // follow a wider rule than environment values.
    const Case cases[] = {
        {"true", true}, {"TRUE", true}, {"tRuE", true}, {" \ttrue\n", true}, {"\u00a0True\u3000", true},
        {"1", false},   {"t", false},   {"yes", false}, {"on", false},       {"", false},
        {"tru e", false}, {"truee", false}, {"\"true\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parseBoolean(c.value), c.result);
    }
}

TEST(hasHelpArg, findsExactlyDashHAndDashDashHelpAnywhere) {
    struct Case { std::vector<std::string> args = {}; bool help = {}; };
    // The scan compares whole arguments and knows nothing of flag syntax. It finds "-h" where it
    // is the value of -host and also after "--", so a hit does not prove that help was requested.
    const Case cases[] = {
        {{"-h"}, true},           {{"--help"}, true},        {{"-host", "-h"}, true},
        {{"serve", "--help"}, true}, {{"--", "-h"}, true},
        {{}, false},              {{"-help"}, false},        {{"--h"}, false},
        {{"-h=1"}, false},        {{"-H"}, false},           {{" -h"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(hasHelpArg(c.args), c.help);
    }
}

}  // namespace
}  // namespace pellix
