#pragma once
#include <string>
#include <utility>

#include "http/loop/net.hpp"

namespace pellix {

// Two connected loopback sockets.
struct socketPair {
    tcpSocket a;
    tcpSocket b;
};

inline socketPair connectedPair(net::io_context& io) {
    tcpAcceptor acceptor(io, net::ip::tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcpSocket a(io);
    a.connect(acceptor.local_endpoint());
    tcpSocket b(io);
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
}

// A raw peer: appends every byte `socket` receives to `into` until the stream
// ends or fails.
inline task<void> recordUntilEnd(tcpSocket& socket, std::string& into) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buf));
        into.append(buf.data(), n);
        if (ec) {
            co_return;
        }
    }
}

// Resets the connection from `socket`'s end (no orderly close), and closes it.
inline void resetConnection(tcpSocket& socket) {
    socket.set_option(net::socket_base::linger(true, 0));
    socket.close();
}

}  // namespace pellix
