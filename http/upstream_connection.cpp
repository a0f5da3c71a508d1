#include "http/upstream_connection.hpp"

#include "http/socket_setup.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace pellix {
namespace {

// Connects an open non-blocking socket. Asio's async_connect asks poll(2)
// whether the connect is done before it reads the outcome, a call that the
// edge-triggered wait for writability makes needless (bench/syscalls.sh).
task<errorCode> connectSocket(tcpSocket& socket, const net::ip::tcp::endpoint& to) {
    if (::connect(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) {
        co_return errorCode{};
    }
    if (errno != EINPROGRESS) {
        co_return errorCode(errno, boost::system::system_category());
    }
    auto [waitErr] = co_await socket.async_wait(net::socket_base::wait_write);
    if (waitErr) {
        co_return waitErr;
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
        err = errno;
    }
    co_return errorCode(err, boost::system::system_category());
}

}  // namespace

task<Result<std::unique_ptr<upstreamConn>>> dialUpstream(executorType ex, std::string_view host,
                                                                   int port, std::string_view address) {
    auto conn = std::make_unique<upstreamConn>(ex);
    auto failed = [&](std::string_view op, const errorCode& ec) {
        return Error{"dial tcp " + std::string(address) + ": " + std::string(op) + ": " + ec.message()};
    };
    errorCode ec;
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
        ec = openSocket(conn->socket, ip.is_v4() ? net::ip::tcp::v4() : net::ip::tcp::v6());
        if (ec) {
            co_return failed("socket", ec);
        }
        ec = co_await connectSocket(conn->socket, {ip, static_cast<unsigned short>(port)});
    } else {
        tcpResolver resolver(ex);
        auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, std::to_string(port));
        if (resolveErr) {
            co_return failed("lookup " + std::string(host), resolveErr);
        }
        std::tie(ec, std::ignore) = co_await net::async_connect(conn->socket, endpoints);
        if (!ec) {
            conn->socket.non_blocking(true, ec);  // as openSocket leaves the others
        }
    }
    if (ec) {
        co_return failed("connect", ec);
    }
    conn->socket.set_option(net::ip::tcp::no_delay(true), ec);
    co_return std::move(conn);
}

}  // namespace pellix
