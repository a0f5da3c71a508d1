// When a request whose attempt failed may go again on a fresh connection.
#include "forward/retry_rule.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

namespace pellix {
namespace {

namespace asioError = boost::asio::error;
using boost::beast::http::error;

TEST(mayRetry, onlyAReplayableRequestThatMetAPooledConnectionClosedUnseen) {
    struct Case {
        const char* name = {};
        failedAttempt attempt = {};
        bool retry = {};
    };
    const Case cases[] = {
        {"end of stream before any answer", {.pooled = true, .replayable = true, .error = error::end_of_stream}, true},
        {"eof", {.pooled = true, .replayable = true, .error = asioError::eof}, true},
        {"reset", {.pooled = true, .replayable = true, .error = asioError::connection_reset}, true},
        {"broken pipe while sending", {.pooled = true, .replayable = true, .error = asioError::broken_pipe}, true},
        // A fresh connection's failure is the upstream's answer to this request.
        {"fresh connection", {.pooled = false, .replayable = true, .error = error::end_of_stream}, false},
        // The upstream may have acted on it before it closed.
        {"not replayable", {.pooled = true, .replayable = false, .error = error::end_of_stream}, false},
        // Anything else is not a connection closed while it sat idle.
        {"malformed answer", {.pooled = true, .replayable = true, .error = error::bad_status}, false},
        {"refused", {.pooled = true, .replayable = true, .error = asioError::connection_refused}, false},
        {"cancelled", {.pooled = true, .replayable = true, .error = asioError::operation_aborted}, false},
        {"no error", {.pooled = true, .replayable = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mayRetry(c.attempt), c.retry);
    }
}

TEST(replayableRequest, aBodylessRequestWithASafeMethodOrAnIdempotencyKey) {
    struct Case {
        const char* method = {};
        bool hasBody = {};
        bool key = {};
        bool replayable = {};
    };
    const Case cases[] = {
        {"GET", false, false, true},
        {"HEAD", false, false, true},
        {"OPTIONS", false, false, true},
        {"TRACE", false, false, true},
        // What may have changed something upstream is sent once.
        {"POST", false, false, false},
        {"DELETE", false, false, false},
        {"PUT", false, false, false},
        {"PATCH", false, false, false},
        // Methods are case-sensitive: "get" is not GET.
        {"get", false, false, false},
        // A key says the upstream tells a repeat apart, whatever the method.
        {"POST", false, true, true},
        {"DELETE", false, true, true},
        // A body, taken from the client as it is sent, cannot go twice.
        {"GET", true, false, false},
        {"POST", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.hasBody ? " with a body" : "") + (c.key ? " with a key" : ""));
        EXPECT_EQ(replayableRequest(c.method, c.hasBody, c.key), c.replayable);
    }
}

}  // namespace
}  // namespace pellix
