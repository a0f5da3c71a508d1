#include "http/upstream_connection.hpp"

#include "http/socket_setup.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace pellix {
namespace {

// Connects an open non-blocking socket. On loopback the handshake is mostly
// over by the time connect() returns "in progress": one poll(2) that does not
// wait then finds the socket writable, where a wait for writability would
// change the socket's registration, take a turn of the event loop, and still
// ask for the outcome (bench/syscalls.sh, a new connection per request).
task<errorCode> connectSocket(tcpSocket& socket, const net::ip::tcp::endpoint& to) {
    int fd = socket.native_handle();
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) {
        co_return errorCode{};
    }
    if (errno != EINPROGRESS) {
        co_return errorCode(errno, boost::system::system_category());
    }
    pollfd done{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&done, 1, 0) == 1 && done.revents == POLLOUT) {
        co_return errorCode{};  // connected, and no error: that would come with POLLERR
    }
    if (done.revents == 0) {
        auto [waitErr] = co_await socket.async_wait(net::socket_base::wait_write);
        if (waitErr) {
            co_return waitErr;
        }
    }
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) {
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
