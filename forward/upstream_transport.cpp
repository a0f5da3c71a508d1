/*
 * Opens TCP connections to upstreams and keeps idle ones for reuse. Ownership moves with the
 * unique_ptr: putIdle takes a connection in and stamps the time, takeIdle hands it out again, and
 * one dropped on the way closes its socket when destroyed. dialUpstream makes new connections and
 * does not touch the pool.
 */
#include "forward/upstream_transport.hpp"

#include <sys/socket.h>

namespace pellix {
namespace {

constexpr std::size_t maxIdlePerAddress = 64;
// Upstreams close idle connections after some seconds; one busy a moment ago is
// taken without a check.
constexpr auto checkAfterIdle = std::chrono::seconds(1);

// An idle connection is usable when the upstream has neither closed it nor sent
// anything unasked; one non-blocking peek tells.
bool stillIdle(upstreamConn& conn) {
    char byte;
    auto n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // recv gives 0 at end of stream and 1 for a waiting byte; only an open, silent socket would
    // block.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::unique_ptr<upstreamConn> upstreamPool::takeIdle(const std::string& address, bool mustCheck) {
    auto it = idle_.find(address);
    if (it == idle_.end()) {
        return nullptr;
    }
    auto& conns = it->second;
    while (!conns.empty()) {
        auto conn = std::move(conns.back());
        conns.pop_back();
        // With mustCheck false, a connection idle for 0.4 s is returned without a system call,
        // while one idle for 3 s is peeked at first. One that fails is destroyed as this pass
        // ends, and the next newest is tried.
        if ((!mustCheck && monoClock::now() - conn->idleSince < checkAfterIdle) || stillIdle(*conn)) {
            conn->reused = true;
            return conn;
        }
    }
    return nullptr;
}

void upstreamPool::putIdle(const std::string& address, std::unique_ptr<upstreamConn> conn) {
    auto& conns = idle_[address];
    if (conns.size() < maxIdlePerAddress) {
        conn->idleSince = monoClock::now();
        conns.push_back(std::move(conn));
    }
}

task<Result<std::unique_ptr<upstreamConn>>> dialUpstream(executorType ex, std::string_view host,
                                                                   int port, std::string_view address) {
    auto conn = std::make_unique<upstreamConn>(ex);
    auto failed = [&](std::string_view op, const errorCode& ec) {
        return Error{"dial tcp " + std::string(address) + ": " + std::string(op) + ": " + ec.message()};
    };
    errorCode ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
        std::tie(ec) = co_await conn->socket.async_connect({ip, static_cast<unsigned short>(port)});
    } else {
        tcpResolver resolver(ex);
        auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
        if (resolveErr) {
            co_return failed("lookup " + std::string(host), resolveErr);
        }
        std::tie(ec, std::ignore) = co_await net::async_connect(conn->socket, endpoints);
    }
    if (ec) {
        co_return failed("connect", ec);
    }
    // The result is not looked at, so failing to set the option does not fail the dial.
    conn->socket.set_option(net::ip::tcp::no_delay(true), ec);
    co_return std::move(conn);
}

}  // namespace pellix
