/*
 * Decides whether a failed request may be sent again, from the request's own properties and from
 * how the pooled connection failed.
 */
#include "forward/retry_rule.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace pellix {

bool replayableRequest(std::string_view method, bool hasBody, bool idempotencyKey) {
    if (hasBody) {
        return false;
    }
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || idempotencyKey;
}

bool mayRetry(const failedAttempt& attempt) {
    namespace error = boost::asio::error;
    const auto& ec = attempt.error;
    // Beast reports end_of_stream only before a message's first byte; an answer cut off midway is
    // not retried.
    bool closedUnseen = ec == boost::beast::http::error::end_of_stream || ec == error::eof ||
                        ec == error::connection_reset || ec == error::broken_pipe;
    return attempt.pooled && attempt.replayable && closedUnseen;
}

}  // namespace pellix
