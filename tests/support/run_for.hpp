#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/loop/net.hpp"

namespace pellix {

// Runs `op` on `io` for at most `deadline` and returns its result, or nothing
// when the deadline passed first. Then `abort` runs (closing the socket aborts
// the pending operation) and the coroutine is run to its end, so nothing it
// refers to is left in use.
template <class T, class Abort>
std::optional<T> runFor(net::io_context& io, task<T> op, std::chrono::milliseconds deadline, Abort abort) {
    std::optional<T> out;
    io.restart();
    net::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
        if (!e) {
            out = std::move(value);
        }
    });
    io.run_for(deadline);
    if (!io.stopped()) {
        abort();
        io.run();
        return std::nullopt;
    }
    return out;
}

// The outcome of one step run with runFor as an error: none when it succeeded,
// else "<what>: deadline passed" or "<what>: <message>".
inline std::optional<Error> stepError(std::string_view what, const std::optional<errorCode>& ec) {
    if (!ec) {
        return Error{std::string(what) + ": deadline passed"};
    }
    if (*ec) {
        return Error{std::string(what) + ": " + ec->message()};
    }
    return std::nullopt;
}

}  // namespace pellix
