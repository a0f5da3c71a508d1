/*
 * Covers the reading of a single port, the reading of a list of allowed ports, and lookups in that
 * list. Both parsers return a value or an error whose text starts with the label passed in, so
 * that a message names the setting at fault. A parsed list either allows any port or holds sorted
 * ports without duplicates, which contains, SortedValues and String then report.
 */
#include <gtest/gtest.h>

#include "config/read_config.hpp"

namespace pellix {
namespace {

TEST(parsePort, acceptsTrimmedDecimalPortsOnly) {
    struct Case { std::string_view value = {}; int port = {}; };  // port 0: rejected
    // The limit is on the value, not on the length: a plus sign and a long run of zeros before 443
    // are accepted. 18446744073709551616 is 2 to the power 64, which would wrap to 0 in 64-bit
    // arithmetic, so overflow has to be noticed while the digits are read.
    const Case cases[] = {
        {"1", 1},
        {"65535", 65535},
        {" 9000 ", 9000},
        {"\u00a0\t80\u3000", 80},
        {"+8080", 8080},
        {"08080", 8080},
        {"0000000000000000000000000443", 443},
        {"0"},
        {"-0"},
        {"+0"},
        {"-1"},
        {"65536"},
        {"18446744073709551616"},
        {"99999999999999999999999999999"},
        {""},
        {"   "},
        {"+"},
        {"-"},
        {"++1"},
        {"+-1"},
        {"abc"},
        {"80x"},
        {"8 0"},
        {"1_000"},
        {"0x50"},
        {"80.0"},
        {"\u0661\u0662"},  // Arabic-Indic digits are no decimal digits here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = parsePort(c.value, "DEV_PROXY_PORT");
        // Zero can mark the rejected rows because it is never a valid port.
        if (c.port != 0) {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got.value(), c.port);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, "DEV_PROXY_PORT must be a TCP port between 1 and 65535");
        }
    }
}

TEST(parsePort, namesTheLabelInTheError) {
    // The label is free text placed before the message as given; it need not be the name of a
    // variable.
    auto got = parsePort("x", "host port prefix");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "host port prefix must be a TCP port between 1 and 65535");
}

TEST(parseAllowedPorts, parsesAStarOrACommaList) {
    struct Case {
        std::string_view value = {};
        bool any = false;
        std::vector<int> ports = {};
        std::string_view text = {};
        std::string_view error = {};
    };
    // Items are trimmed and empty ones skipped, so "3000,,3000, 5173 ," gives 3000 and 5173. A
    // star counts only as the whole trimmed value; inside a list it is read as a port and refused.
    // If no item is left the error is a different one, while "0," does have an item and so reports
    // a bad port.
    const Case cases[] = {
        {.value = "*", .any = true, .text = "*"},
        {.value = " *\t", .any = true, .text = "*"},
        {.value = "3000,5173,8000,8080", .ports = {3000, 5173, 8000, 8080}, .text = "3000,5173,8000,8080"},
        {.value = "3000,,3000, 5173 ,", .ports = {3000, 5173}, .text = "3000,5173"},
        {.value = "8080,1,443", .ports = {1, 443, 8080}, .text = "1,443,8080"},
        {.value = "\u3000+22\u00a0", .ports = {22}, .text = "22"},
        {.value = "", .error = "DEV_PROXY_ALLOWED_PORTS must contain at least one port"},
        {.value = ",", .error = "DEV_PROXY_ALLOWED_PORTS must contain at least one port"},
        {.value = " , \t, ", .error = "DEV_PROXY_ALLOWED_PORTS must contain at least one port"},
        {.value = "3000,x", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.value = "*,3000", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.value = "**", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.value = "3000;5173", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.value = "3000 5173", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
        {.value = "0,", .error = "DEV_PROXY_ALLOWED_PORTS must be a TCP port between 1 and 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = parseAllowedPorts(c.value, "DEV_PROXY_ALLOWED_PORTS");
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.error);
            // got holds no value here, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        const allowedPorts& ports = got.value();
        EXPECT_EQ(ports.Any, c.any);
        // Ports is null exactly when Any is set, so code that reads the list directly has to check
        // Any first.
        EXPECT_EQ(ports.Ports == nullptr, c.any);
        // For a star the expected list is empty, so an empty result does not mean that no port is
        // allowed.
        EXPECT_EQ(ports.SortedValues(), c.ports);
        EXPECT_EQ(ports.String(), c.text);
    }
}

TEST(allowedPorts, containsItsPortsOrAnyPort) {
    auto listed = parseAllowedPorts("5173,3000", "ports");
    ASSERT_TRUE(listed);
    auto any = parseAllowedPorts("*", "ports");
    ASSERT_TRUE(any);
    struct Case { int port = {}; bool inListed = {}; bool inAny = {}; };
    // Any port still means 1 to 65535: 0 and 65536 are refused by the star as well.
    const Case cases[] = {
        {3000, true, true}, {5173, true, true}, {3001, false, true}, {1, false, true},
        {65535, false, true}, {0, false, false}, {65536, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(listed.value().contains(c.port), c.inListed);
        EXPECT_EQ(any.value().contains(c.port), c.inAny);
    }
    // Copies share the one port list.
    allowedPorts copy = listed.value();
    // Compares the pointers, not the numbers, so a copy with a list of its own would fail even
    // with equal ports.
    EXPECT_EQ(copy.Ports, listed.value().Ports);
}

}  // namespace
}  // namespace pellix
