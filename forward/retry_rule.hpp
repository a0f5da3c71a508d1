#pragma once
#include <string_view>

#include <boost/system/error_code.hpp>

namespace pellix {

// How an attempt to exchange a request on one upstream connection ended, when
// no answer from the upstream reached the client.
struct failedAttempt {
    bool pooled = false;      // the connection came from the idle pool
    bool replayable = false;  // the request may reach the upstream twice (replayableRequest)
    boost::system::error_code error = {};  // sending the request failed so, or else reading the answer
};

// Whether a request may reach the upstream twice, as a shared client transport
// may replay one on its own: it has no body (no Content-Length above 0, not
// chunked), and either its method is GET, HEAD, OPTIONS or TRACE, or it carries
// an Idempotency-Key or X-Idempotency-Key field, whatever its value. Anything
// else (a POST or DELETE without a body among them) may have acted on the
// upstream already, and is never sent again. Pure.
bool replayableRequest(std::string_view method, bool hasBody, bool idempotencyKey);

// Whether the request may go again on a fresh connection: only when the attempt
// met a pooled connection that the upstream had closed unseen (end of stream, a
// reset or a broken pipe), and the request is replayable, which also means it
// has no body that was taken from the client and cannot be sent again. Any
// other failure is the upstream's answer to this very request. Pure.
bool mayRetry(const failedAttempt& attempt);

}  // namespace pellix
