// When a request whose attempt failed may go again on a fresh connection.
#include "forward/retry_rule.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace pellix {
namespace {

namespace asioError = boost::asio::error;
using boost::beast::http::error;

TEST(mayRetry, onlyARequestSentWholeThatMetAPooledConnectionClosedUnseen) {
    struct Case {
        const char* name = {};
        failedAttempt attempt = {};
        bool retry = {};
    };
    const Case cases[] = {
        {"end of stream before any answer", {.pooled = true, .error = error::end_of_stream}, true},
        {"eof", {.pooled = true, .error = asioError::eof}, true},
        {"reset", {.pooled = true, .error = asioError::connection_reset}, true},
        {"broken pipe while sending", {.pooled = true, .error = asioError::broken_pipe}, true},
        // A fresh connection's failure is the upstream's answer to this request.
        {"fresh connection", {.pooled = false, .error = error::end_of_stream}, false},
        // What was taken of the body cannot be sent again.
        {"body taken", {.pooled = true, .bodyTaken = true, .error = error::end_of_stream}, false},
        // Anything else is not a connection closed while it sat idle.
        {"malformed answer", {.pooled = true, .error = error::bad_status}, false},
        {"refused", {.pooled = true, .error = asioError::connection_refused}, false},
        {"cancelled", {.pooled = true, .error = asioError::operation_aborted}, false},
        {"no error", {.pooled = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mayRetry(c.attempt), c.retry);
    }
}

}  // namespace
}  // namespace pellix
