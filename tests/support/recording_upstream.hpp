#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/test_upstream.hpp"

namespace pellix {

// An upstream that keeps every byte each connection sent it, exactly as received,
// and answers every request its own HTTP parser finds in them with 200 and a
// body naming that request: "<method> <target> <body size>". What it parsed is
// what a real upstream would have made of the bytes, so a test sees both what
// crossed the proxy and where the upstream thought each request ended.
class recordingUpstream {
public:
    recordingUpstream();

    int port() const { return upstream_.port(); }
    // The bytes of every connection so far, in the order they were accepted.
    std::vector<std::string> received() const;
    // The requests parsed so far, as their answer bodies name them.
    std::vector<std::string> requests() const;
    // Waits until at least n requests were parsed; false when the deadline passes.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds deadline = 5s) const;
    std::size_t connectionsAccepted() const { return upstream_.connectionsAccepted(); }

    struct state {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> bytes;  // per connection
        std::vector<std::string> requests;
    };

private:
    std::shared_ptr<state> state_;
    testUpstream upstream_;
};

}  // namespace pellix
