/*
 * Checks the joining of a host and a port into one address and the splitting of such an address,
 * each from a table. Colons inside IPv6 hosts are what brackets are for: formatHostPort adds them
 * and splitHostPort takes them off.
 */
#include "common/host_port.hpp"

#include <gtest/gtest.h>

namespace pellix {
namespace {

TEST(formatHostPort, bracketsHostsWithAColon) {
    struct Case { std::string_view host = {}; int port = {}; std::string_view address = {}; };
    const Case cases[] = {
        {"127.0.0.1", 3000, "127.0.0.1:3000"},
        {"localhost", 18787, "localhost:18787"},
        {"::1", 3000, "[::1]:3000"},
        {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
        {"", 80, ":80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(formatHostPort(c.host, c.port), c.address);
    }
}

TEST(splitHostPort, splitsHostAndPortOrFails) {
    struct Case {
        std::string_view address = {};
        bool ok = false;
        std::string_view host = {};
        std::string_view port = {};
    };
    // Rows with an address alone leave ok false and are the rejected ones. An empty host or port
    // is accepted as long as the colon is there, and the port is not checked to be a number:
    // "host:http" gives "http".
    const Case cases[] = {
        {"127.0.0.1:3000", true, "127.0.0.1", "3000"},
        {"[::1]:3000", true, "::1", "3000"},
        {"[]:80", true, "", "80"},
        {":80", true, "", "80"},
        {"host:", true, "host", ""},
        {"host:http", true, "host", "http"},
        {"host"},
        {""},
        {"::1"},           // a bare IPv6 address
        {"[::1]"},         // no port
        {"[::1]x:80"},
        {"[::1]:80]"},
        {"a]b:80"},
        {"a[b:80"},
        {"[a[b]:80"},
        {"a:b:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = splitHostPort(c.address);
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(got->Host, c.host);
            EXPECT_EQ(got->Port, c.port);
        }
    }
}

}  // namespace
}  // namespace pellix
