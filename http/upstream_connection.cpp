#include "http/upstream_connection.hpp"

#include "http/socket_setup.hpp"

namespace pellix {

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
        std::tie(ec) = co_await conn->socket.async_connect({ip, static_cast<unsigned short>(port)});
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
