/*
 * Runs isAccessDemoHost over a table of suffix and host pairs and compares each answer with the
 * expected flag. Each row gets its own configuration from routingConfig, so rows share no state.
 * With a suffix, the host must be "test" directly in front of it, whatever the letter case,
 * surrounding whitespace, trailing dot or port; without one, the first label alone decides.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "routing/resolve_target.hpp"
#include "tests/routing/routing_test_config.hpp"

namespace pellix {
namespace {

struct Case {
    std::string_view suffix = {};
    std::string_view host = {};
    // Rows that leave this out expect false.
    bool demo = {};
};

TEST(isAccessDemoHost, recognisesTheDemoHostOnly) {
    const Case cases[] = {
        {.suffix = "dev.example", .host = "test.dev.example", .demo = true},
        {.suffix = "dev.example", .host = "TEST.Dev.Example", .demo = true},
        {.suffix = "dev.example", .host = "test.dev.example.", .demo = true},
        {.suffix = "dev.example", .host = "test.dev.example:8443", .demo = true},
        {.suffix = "dev.example", .host = " test.dev.example\n", .demo = true},
        {.suffix = "dev.example", .host = "p3000.test.dev.example"},
        {.suffix = "dev.example", .host = "a.test.dev.example"},
        {.suffix = "dev.example", .host = "test.other.example"},
        {.suffix = "dev.example", .host = "test.dev.example.org"},
        {.suffix = "dev.example", .host = "testxdev.example"},
        {.suffix = "dev.example", .host = "test"},
        {.suffix = "dev.example", .host = "dev.example"},
        {.suffix = "dev.example", .host = "3000.dev.example"},
        {.suffix = "dev.example", .host = ""},
        {.suffix = "", .host = "test", .demo = true},
        {.suffix = "", .host = "test.anything", .demo = true},
        {.suffix = "", .host = "Test.x:8080", .demo = true},
        {.suffix = "", .host = "testing.x"},
        {.suffix = "", .host = "x.test"},
        {.suffix = "", .host = "tes"},
        {.suffix = "", .host = ""},
        {.suffix = "", .host = "  "},
    };
    for (const Case& c : cases) {
        // The quotes make empty hosts and stray whitespace visible in a failure.
        SCOPED_TRACE(testing::Message() << "suffix \"" << c.suffix << "\", host \"" << c.host << "\"");
        // An empty suffix also switches AllowAnyHost on inside routingConfig, so those rows differ
        // in two settings.
        EXPECT_EQ(isAccessDemoHost(c.host, routingConfig(std::string(c.suffix))), c.demo);
    }
}

}  // namespace
}  // namespace pellix
