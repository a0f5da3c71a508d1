/*
 * Exercises the command-line flag parser, mostly through a small set of four flags. Each define
 * call returns a reference whose value parse later changes; the tests read those references, the
 * returned error and the text captured from the output stream. Every parse case builds a fresh
 * set, because parsed values and captured output would otherwise carry over into the next one.
 */
#include "config/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace pellix {
namespace {

// Text flags show the word "string", boolean flags no type. A default is printed only where it is
// not empty or false, so host and verbose show none, and only text defaults are quoted.
constexpr std::string_view testUsage =
    "Usage of test-set:\n"
    "  -flag\n"
    "    \ttoggle (default true)\n"
    "  -host string\n"
    "    \tlisten host\n"
    "  -port string\n"
    "    \tlisten port (default \"80\")\n"
    "  -verbose\n"
    "    \tmore output\n";

// Members are initialized in the order of their declaration, so flags must stay above the
// references, which are bound by calls on it. The constructor body runs last, when out exists and
// can be handed over.
struct testSet {
    flagSet flags{"test-set"};
    std::ostringstream out;
    // Defined out of name order; the usage text sorts them.
    const std::string& port = flags.defineText("port", "80", "listen port");
    const std::string& host = flags.defineText("host", "", "listen host");
    const bool& verbose = flags.defineBool("verbose", false, "more output");
    const bool& flag = flags.defineBool("flag", true, "toggle");
    testSet() { flags.setOutput(out); }
};

TEST(flagSet, parsesTheFlagSyntax) {
    struct Case {
        std::vector<std::string> args = {};
        // These repeat the defaults of testSet, so a row names only what its arguments change. A
        // row with args alone says that no flag was set.
        std::string_view host = "";
        std::string_view port = "80";
        bool verbose = false;
        bool flag = true;
    };
    // Parsing ends without an error at the first argument that is no flag: a plain word, a lone
    // "-", an empty string or "--". A boolean flag takes a value only after "=", so in "-verbose
    // false -port 1" the word false is such an argument and port stays 80.
    const Case cases[] = {
        {.args = {}},
        {.args = {"-port", "9000"}, .port = "9000"},
        {.args = {"-port=9000"}, .port = "9000"},
        {.args = {"--port", "9000"}, .port = "9000"},
        {.args = {"--port=9000"}, .port = "9000"},
        {.args = {"-port="}, .port = ""},
        {.args = {"-host=a=b"}, .host = "a=b"},        // the value starts after the first "="
        {.args = {"-host", "-h"}, .host = "-h"},       // the next argument, whatever it looks like
        {.args = {"-host", "--"}, .host = "--"},
        {.args = {"-port", "1", "--port=2"}, .port = "2"},  // the last value wins
        {.args = {"-verbose"}, .verbose = true},
        {.args = {"--verbose", "-port", "1"}, .port = "1", .verbose = true},
        {.args = {"-verbose", "false", "-port", "1"}, .verbose = true},  // stops at "false"
        {.args = {"-flag=false", "-flag"}, .flag = true},
        {.args = {"serve", "-port", "1"}},
        {.args = {"-", "-port", "1"}},
        {.args = {"", "-port", "1"}},
        {.args = {"--", "-port", "1"}},
        {.args = {"-port", "1", "--", "-x"}, .port = "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        testSet set;
        auto err = set.flags.parse(c.args);
        // parse returns an error or nothing. The message is evaluated only when the assertion
        // fails, so err is not dereferenced on success.
        ASSERT_FALSE(err) << err->text;
        EXPECT_EQ(set.host, c.host);
        EXPECT_EQ(set.port, c.port);
        EXPECT_EQ(set.verbose, c.verbose);
        EXPECT_EQ(set.flag, c.flag);
        EXPECT_EQ(set.out.str(), "");
    }
}

TEST(flagSet, acceptsExactlyTheBooleanWords) {
    struct Case { std::string_view word = {}; bool value = {}; };
    // The words form a fixed list, not a comparison without regard to case: "tRUE" is refused in
    // the error cases below.
    const Case cases[] = {
        {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
        {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // One flag defaults to false and one to true, so every word changes one of them.
        testSet set;
        auto err = set.flags.parse({"-verbose=" + std::string(c.word), "--flag=" + std::string(c.word)});
        ASSERT_FALSE(err) << err->text;
        EXPECT_EQ(set.verbose, c.value);
        EXPECT_EQ(set.flag, c.value);
    }
}

TEST(flagSet, reportsErrorsWithTheUsageText) {
    struct Case { std::vector<std::string> args = {}; std::string_view error = {}; };
    // Up to two dashes are taken off, and what is left must not be empty or start with "-" or "=",
    // which makes "---x" and "--=x" bad syntax and not unknown flags. Syntax errors quote the
    // whole argument; the others name the flag with one dash, so "--x=1" is reported as -x. A bad
    // boolean value is quoted with its tab and invalid byte escaped.
    const Case cases[] = {
        {.args = {"-x"}, .error = "flag provided but not defined: -x"},
        {.args = {"--x=1", "-port", "1"}, .error = "flag provided but not defined: -x"},
        {.args = {"-Port=1"}, .error = "flag provided but not defined: -Port"},
        {.args = {"-port", "1", "-hostname"}, .error = "flag provided but not defined: -hostname"},
        {.args = {"---x"}, .error = "bad flag syntax: ---x"},
        {.args = {"-=x"}, .error = "bad flag syntax: -=x"},
        {.args = {"--=x"}, .error = "bad flag syntax: --=x"},
        {.args = {"---"}, .error = "bad flag syntax: ---"},
        {.args = {"-port"}, .error = "flag needs an argument: -port"},
        {.args = {"-host", "a", "--port"}, .error = "flag needs an argument: -port"},
        {.args = {"-verbose=yes"}, .error = "invalid boolean value \"yes\" for -verbose: parse error"},
        {.args = {"-verbose=tRUE"}, .error = "invalid boolean value \"tRUE\" for -verbose: parse error"},
        {.args = {"--verbose="}, .error = "invalid boolean value \"\" for -verbose: parse error"},
        {.args = {"-flag=\"a\tb\xff"}, .error = "invalid boolean value \"\\\"a\\tb\\xff\" for -flag: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        testSet set;
        auto err = set.flags.parse(c.args);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, c.error);
        EXPECT_EQ(err->kind, ErrorKind::plain);
        // parse itself has written the error line before the usage text, so a caller that prints
        // the returned error as well shows it twice.
        EXPECT_EQ(set.out.str(), std::string(c.error) + "\n" + std::string(testUsage));
    }
}

TEST(flagSet, answersHelpWithTheUsageText) {
    // Neither h nor help is defined in the set, and a value after "=" makes no difference. In the
    // last row parsing ends at -h, so the unknown -x behind it is not reported.
    const std::vector<std::string> helps[] = {
        {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-h=1"}, {"--help=x"}, {"-port", "1", "-h", "-x"},
    };
    for (const auto& args : helps) {
        SCOPED_TRACE(::testing::PrintToString(args));
        testSet set;
        auto err = set.flags.parse(args);
        ASSERT_TRUE(err);
        // Help comes back as an error too, so a caller has to tell it from a mistake by the kind.
        // The output then holds the usage text without an error line.
        EXPECT_EQ(err->kind, ErrorKind::helpRequested);
        EXPECT_EQ(err->text, "flag: help requested");
        EXPECT_EQ(set.out.str(), testUsage);
    }
}

TEST(flagSet, usageShowsDefaultsNotParsedValues) {
    testSet set;
    ASSERT_FALSE(set.flags.parse({"-port=1", "-flag=false", "-verbose"}));
    // The defaults have to be kept apart from the current values: port is now 1 and flag false,
    // yet the text must still say "80" and true.
    EXPECT_EQ(set.flags.usage(), testUsage);
}

TEST(flagSet, keepsValuesParsedBeforeAFailure) {
    flagSet flags{"quiet"};
    // Held as a reference, so the last check sees what parse stored and not a copy from before it.
    const std::string& value = flags.defineText("value", "", "a value");
    EXPECT_EQ(flags.parse({"-value", "v", "-x"})->text, "flag provided but not defined: -x");
    EXPECT_EQ(value, "v");  // flags before the failure keep what they parsed
}

}  // namespace
}  // namespace pellix
