#pragma once
#include <boost/system/error_code.hpp>

namespace pellix {

// How an attempt to exchange a request on one upstream connection ended, when
// no answer from the upstream reached the client.
struct failedAttempt {
    bool pooled = false;     // the connection came from the idle pool
    bool bodyTaken = false;  // some of the request's body has been taken from the client
    boost::system::error_code error = {};  // sending the request failed so, or else reading the answer
};

// Whether the request may go again on a fresh connection: only when the attempt
// met a pooled connection that the upstream had closed unseen (end of stream, a
// reset or a broken pipe), and the request can still be sent whole, none of its
// body having been taken from the client. Any other failure is the upstream's
// answer to this very request. Pure.
bool mayRetry(const failedAttempt& attempt);

}  // namespace pellix
