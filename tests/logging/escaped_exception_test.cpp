/*
 * Checks that an exception which got out of a task is reported as one complete JSON log line,
 * whatever was thrown. The cases pass an exception pointer and a place name to reportEscaped,
 * which writes to a string stream with a fixed clock, so the whole line can be compared.
 */
#include "logging/escaped_exception.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/logging/log_test_time.hpp"

namespace pellix {
namespace {

TEST(reportEscaped, writesOneErrorLineWithTheExceptionsText) {
    struct Case {
        std::string_view name = {};
        std::exception_ptr thrown = {};
        std::string_view where = "connection";
        std::string_view line = {};  // without its line feed; empty: nothing written
    };
    // The expected lines are raw strings: their \" and \n are two characters each, while the
    // thrown text holds a real quote and line feed. The last row leaves the pointer null and
    // expects no output at all.
    const Case cases[] = {
        {.name = "std::exception",
         .thrown = std::make_exception_ptr(std::runtime_error("pool entry in a bad state")),
         .line = R"({"schema":"pellix-proxy-log/v1","ts":"2025-05-04T09:30:12.5Z","level":"error",)"
                 R"("event":"proxy_error","message":"pool entry in a bad state",)"
                 R"("error":"connection: exception escaped its task"})"},
        {.name = "text that would break the line",
         .thrown = std::make_exception_ptr(std::logic_error("a \"b\"\nc")),
         .where = "accept loop",
         .line = R"({"schema":"pellix-proxy-log/v1","ts":"2025-05-04T09:30:12.5Z","level":"error",)"
                 R"("event":"proxy_error","message":"a \"b\"\nc",)"
                 R"("error":"accept loop: exception escaped its task"})"},
        {.name = "not a std::exception",
         .thrown = std::make_exception_ptr(42),
         .line = R"({"schema":"pellix-proxy-log/v1","ts":"2025-05-04T09:30:12.5Z","level":"error",)"
                 R"("event":"proxy_error","message":"unknown exception",)"
                 R"("error":"connection: exception escaped its task"})"},
        {.name = "no exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        // The clock is passed in, so the time is known: half a second, given in nanoseconds,
        // appears as ".5" in the line.
        reportEscaped(c.thrown, c.where, out, [] { return at(1746351012, 500'000'000); });
        EXPECT_EQ(out.str(), c.line.empty() ? std::string() : std::string(c.line) + "\n");
    }
}

}  // namespace
}  // namespace pellix
