/*
 * Feeds Host header values to resolveTarget and checks either the port and normalized host or the
 * exact rejection text. Each test builds its configuration with routingConfig and hands its table
 * to expectResolutions, which decides row by row which outcome to demand. The tables cover a
 * suffix with a port list, a suffix with every port, AllowAnyHost next to a suffix, and no suffix.
 */
#include "routing/resolve_target.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "tests/routing/routing_test_config.hpp"

namespace pellix {
namespace {

// A row describes either a success through port or a rejection through error; once error is set,
// port and normalized are not looked at.
struct Case {
    std::string_view host = {};
    int port = {};
    std::string_view normalized = {};  // the resolved Host, checked when not empty
    std::string_view error = {};
};

void expectResolutions(std::span<const Case> cases, const proxyConfig& config) {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "host \"" << c.host << "\"");
        auto got = resolveTarget(c.host, config);
        // An empty error means the host must resolve, so a row that sets neither field demands
        // port 0 instead of a rejection.
        if (c.error.empty()) {
            // Has to be an ASSERT because the lines below read value(). It leaves this function,
            // so the rows after a failing one are not run.
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got.value().Port, c.port);
            if (!c.normalized.empty()) {
                EXPECT_EQ(got.value().Host, c.normalized);
            }
        } else {
            ASSERT_FALSE(got) << "resolved to port " << got.value().Port;
            EXPECT_EQ(got.error().text, c.error);
        }
    }
}

// Contains the suffix itself, so it fits only tables run under dev.example.
constexpr std::string_view mustEnd = "host must end with .dev.example";
constexpr std::string_view mustBeExact = "host must be exactly <port>.<dev-domain>";
// Also the answer for digits in a form that is not accepted: 0, 03000 and the six-digit 123456.
constexpr std::string_view notPort = "host prefix must be a port, for example 3000 or p3000";
// For numbers that are well formed but too large, such as 65536 and 99999.
constexpr std::string_view outOfRange = "host port prefix must be a TCP port between 1 and 65535";

// The rows pin which rejection wins when several would fit. 65536 is missing from the port list
// too, yet the range is reported; 65535 passes the range and fails on the list. In "..dev.example"
// a lone dot is left before the suffix, which counts as extra labels, while ".dev.example" leaves
// nothing and is refused as a port.
TEST(resolveTarget, mapsHostsToPortsOrRejections) {
    const Case cases[] = {
        {.host = "3000.dev.example", .port = 3000, .normalized = "3000.dev.example"},
        {.host = "p3000.dev.example", .port = 3000, .normalized = "p3000.dev.example"},
        {.host = "P3000.DEV.Example", .port = 3000, .normalized = "p3000.dev.example"},
        {.host = " \t3000.dev.example \u3000", .port = 3000, .normalized = "3000.dev.example"},
        {.host = "3000.dev.example.", .port = 3000, .normalized = "3000.dev.example"},
        {.host = "3000.dev.example:443", .port = 3000, .normalized = "3000.dev.example"},
        {.host = "p5173.dev.example", .port = 5173},
        {.host = "8080.dev.example", .port = 8080},
        {.host = "", .error = "missing Host header"},
        {.host = " \t\r\n", .error = "missing Host header"},
        {.host = ".", .error = "missing Host header"},
        {.host = "dev.example", .error = mustEnd},
        {.host = "other.example", .error = mustEnd},
        {.host = "3000dev.example", .error = mustEnd},
        {.host = "3000.dev.example.org", .error = mustEnd},
        {.host = "3000.xdev.example", .error = mustEnd},
        {.host = "3000.dev.example.:443", .error = mustEnd},  // the dot before a port stays
        {.host = ".dev.example", .error = notPort},
        {.host = "a.3000.dev.example", .error = mustBeExact},
        {.host = "3000.a.dev.example", .error = mustBeExact},
        {.host = "..dev.example", .error = mustBeExact},
        {.host = "03000.dev.example", .error = notPort},
        {.host = "0.dev.example", .error = notPort},
        {.host = "p.dev.example", .error = notPort},
        {.host = "pp3000.dev.example", .error = notPort},
        {.host = "p03000.dev.example", .error = notPort},
        {.host = "x3000.dev.example", .error = notPort},
        {.host = "3000p.dev.example", .error = notPort},
        {.host = "3000-1.dev.example", .error = notPort},
        {.host = "123456.dev.example", .error = notPort},
        {.host = "+3000.dev.example", .error = notPort},
        {.host = "\u0663\u0660\u0660\u0660.dev.example", .error = notPort},  // Arabic-Indic digits
        {.host = "3000\xff.dev.example", .error = notPort},
        {.host = "65536.dev.example", .error = outOfRange},
        {.host = "p99999.dev.example", .error = outOfRange},
        {.host = "65535.dev.example", .error = "port 65535 is not in DEV_PROXY_ALLOWED_PORTS"},
        {.host = "9999.dev.example", .error = "port 9999 is not in DEV_PROXY_ALLOWED_PORTS"},
        {.host = "p1.dev.example", .error = "port 1 is not in DEV_PROXY_ALLOWED_PORTS"},
    };
    expectResolutions(cases, routingConfig("dev.example"));
}

// Any lifts the list only: 1 and 65535 now resolve, while 65536 still fails the range and 0 the
// port syntax.
TEST(resolveTarget, allowsEveryPortWhenAnyIsSet) {
    const Case cases[] = {
        {.host = "1.dev.example", .port = 1},
        {.host = "p9999.dev.example", .port = 9999},
        {.host = "65535.dev.example", .port = 65535},
        {.host = "65536.dev.example", .error = outOfRange},
        {.host = "99999.dev.example", .error = outOfRange},
        {.host = "0.dev.example", .error = notPort},
    };
    expectResolutions(cases, routingConfig("dev.example", true));
}

TEST(resolveTarget, keepsRejectingForeignDomainsWhenAnyHostIsAllowed) {
    proxyConfig config = routingConfig("dev.example");
    // Set by hand because routingConfig turns it on only for an empty suffix. The suffix check
    // must hold regardless, even for a bare "3000".
    config.AllowAnyHost = true;
    const Case cases[] = {
        {.host = "3000.other.example", .error = mustEnd},
        {.host = "3000", .error = mustEnd},
    };
    expectResolutions(cases, config);
}

TEST(resolveTarget, usesTheFirstLabelWithoutASuffix) {
    const Case cases[] = {
        {.host = "3000.anything.example", .port = 3000, .normalized = "3000.anything.example"},
        {.host = "3000", .port = 3000, .normalized = "3000"},
        {.host = "p8000.a.b.c:99", .port = 8000, .normalized = "p8000.a.b.c"},
        {.host = "127.0.0.1", .error = "port 127 is not in DEV_PROXY_ALLOWED_PORTS"},
        {.host = "localhost", .error = notPort},
        {.host = "[::1]:3000", .error = notPort},
        {.host = ".3000", .error = notPort},
        {.host = "70000.example", .error = outOfRange},
        {.host = "", .error = "missing Host header"},
    };
    expectResolutions(cases, routingConfig(""));

    // The same address resolves once every port is allowed, which shows that the list alone
    // refused it above.
    const Case anyPort[] = {
        {.host = "127.0.0.1", .port = 127, .normalized = "127.0.0.1"},
        {.host = "p65535", .port = 65535},
    };
    expectResolutions(anyPort, routingConfig("", true));
}

}  // namespace
}  // namespace pellix
