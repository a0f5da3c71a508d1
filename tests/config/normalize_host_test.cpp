/*
 * Pins how a host as written, with port, brackets, white space or capitals, is reduced to its bare
 * form, and which hosts count as loopback. isLoopbackHost accepts such raw text too: " LocalHost.
 * " passes without the caller normalizing it first.
 */
#include <gtest/gtest.h>

#include "config/read_config.hpp"

namespace pellix {
namespace {

TEST(normalizeHost, givesTheHostNormalForm) {
    struct Case { std::string_view text = {}; std::string_view host = {}; };
    // A final dot is dropped only where the text itself ends in one: "localhost.:80" ends in its
    // port and so keeps the dot. Text that does not split cleanly, such as "a]b:80" or "a:b:c",
    // comes back whole and is not an error.
    const Case cases[] = {
        {"LocalHost.", "localhost"},
        {"localhost.:80", "localhost."},  // the result is not normalized again
        {"HOST:8080", "host"},
        {"host:abc", "host"},
        {"host:", "host:"},
        {":80", ""},
        {"[::1]:8080", "::1"},
        {"[::1]", "::1"},
        {"[::1].", "::1"},
        {"[::1", "[::1"},
        {"::1", "::1"},
        {"[]:80", ""},
        {"a]b:80", "a]b:80"},
        {"x[y]:80", "x[y]:80"},
        {"a:b:c", "a:b:c"},
        {"[::1]junk]", "::1"},
        {"a..", "a."},
        {".", ""},
        {"", ""},
        {" \t\u3000Dev.Example.COM.\u00a0\n", "dev.example.com"},
        {"[ ::1 ]:80", " ::1 "},  // white space inside brackets stays
        {"ÀÉ.Example", "àé.example"},
        {"\u200bhost", "\u200bhost"},  // not white space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizeHost(c.text), c.host);
    }
}

TEST(isLoopbackHost, acceptsOnlyTheThreeLoopbackNames) {
    struct Case { std::string_view host = {}; bool loopback = {}; };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"localhost", true},
        {"::1", true},
        {" LocalHost. ", true},
        {"localhost.", true},
        {"localhost..", false},  // one normalization removes one dot only
        {"[::1]:3000", true},
        {"127.0.0.1:80", true},
        {"127.0.0.2", false},
        {"0:0:0:0:0:0:0:1", false},
        {"[0::1]", false},
        {"localhost.localdomain", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
    }
}

}  // namespace
}  // namespace pellix
