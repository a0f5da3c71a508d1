#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/test_upstream.hpp"

namespace pellix {

// Writes for an upstream that misbehaves on purpose: `answer` writes the raw bytes
// of each request's answer and returns false to end the connection.
using rawAnswer = std::function<task<bool>(tcpSocket&, const httpRequest&)>;

// Reads requests with Beast and lets `answer` write raw bytes for each; ends when
// `answer` returns false or the client leaves.
inline rawUpstreamHandler serveRaw(rawAnswer answer) {
    return [answer](tcpSocket socket) -> task<void> {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(boost::none);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser);
            if (ec || !co_await answer(socket, parser.get())) {
                break;
            }
        }
        errorCode ignored;
        socket.close(ignored);
    };
}

// Writes all of `bytes`; false when the write fails.
inline task<bool> writeRaw(tcpSocket& socket, std::string bytes) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes));
    co_return !ec;
}

// Waits `d` on the coroutine's own executor; for upstreams that answer in pieces
// or late.
inline task<void> pause(std::chrono::milliseconds d) {
    steadyTimer timer(co_await net::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait();
}

// Polls `done` until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 5s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace pellix
