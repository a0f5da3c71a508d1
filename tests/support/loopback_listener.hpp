#pragma once
#include <boost/asio/ip/v6_only.hpp>

#include "common/result.hpp"
#include "http/loop/net.hpp"

namespace pellix {

// A listener on ::1 alone (IPv6 only, as Node's "localhost" gives on some
// systems) on a free port; it accepts nothing. An Error where this machine has no
// IPv6 loopback, for the caller to skip on.
inline Result<tcpAcceptor> ipv6OnlyLoopbackListener(net::io_context& io) {
    tcpAcceptor acceptor(io);
    errorCode ec;
    acceptor.open(net::ip::tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(net::ip::v6_only(true), ec);
    }
    if (!ec) {
        acceptor.bind({net::ip::address_v6::loopback(), 0}, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return Error{"no IPv6 loopback here: " + ec.message()};
    }
    return acceptor;
}

}  // namespace pellix
