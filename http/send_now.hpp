#pragma once
#include <boost/beast/core/buffers_suffix.hpp>

#include "http/net.hpp"

namespace pellix {

// Writing a response or a request head: what the socket takes at once is sent
// with one call, no operation queued and no round through the event loop; only
// what it cannot take yet is written asynchronously (bench/compare.sh, CPU per
// request). The sockets are in non-blocking mode (socket_setup.hpp).

// Sends what `socket` takes now; the bytes sent, and in `ec` a failure other
// than a full socket.
template <class Buffers>
std::size_t sendNow(tcpSocket& socket, const Buffers& buffers, errorCode& ec) {
    std::size_t n = socket.send(buffers, 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        ec = {};
        return 0;
    }
    return n;
}

// Writes `buffers` past their first `sent` bytes, waiting as needed.
template <class Buffers>
task<errorCode> sendRest(tcpSocket& socket, const Buffers& buffers, std::size_t sent) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    auto [ec, n] = co_await net::async_write(socket, rest);
    co_return ec;
}

}  // namespace pellix
