#pragma once
#include <cstddef>
#include <utility>

#include <boost/beast/core/buffers_suffix.hpp>

#include "http/loop/net.hpp"

namespace pellix {

// Sending on a socket in non-blocking mode (socket_setup.hpp): what the socket
// takes at once leaves with one call, no operation queued and no round through
// the event loop; only what it cannot take yet is written by an operation
// (bench/compare.sh, CPU per request).
//
//     sending out(socket, buffers);
//     errorCode ec = out.error();
//     if (!out.finished()) {
//         std::tie(ec, std::ignore) = co_await std::move(out).rest();
//     }
//
// The object and the operation rest() hands back own a copy of the buffer
// sequence, never a reference to the caller's, so the operation may be handed
// on and awaited or started elsewhere; the bytes the buffers point at must stay
// until it completes. rest() is a deferred operation: awaiting it makes no
// coroutine frame.
template <class Buffers>
class sending {
public:
    sending(tcpSocket& socket, Buffers buffers) : socket_(socket), buffers_(std::move(buffers)) {
        total_ = net::buffer_size(buffers_);
        sent_ = socket_.send(buffers_, 0, ec_);
        if (ec_ == net::error::would_block || ec_ == net::error::try_again) {
            ec_ = {};
            sent_ = 0;
        }
    }

    // Nothing is left to wait for: everything was sent, or sending failed.
    bool finished() const { return ec_ || sent_ == total_; }
    // A failure other than a full socket.
    const errorCode& error() const { return ec_; }
    std::size_t sent() const { return sent_; }

    // The write of what the socket did not take, awaited (it yields [ec, n]) or
    // started with a completion handler.
    template <class Token = awaitToken>
    auto rest(Token&& token = {}) && {
        beast::buffers_suffix<Buffers> left(std::move(buffers_));
        left.consume(sent_);
        return net::async_write(socket_, std::move(left), std::forward<Token>(token));
    }

private:
    tcpSocket& socket_;
    Buffers buffers_;
    std::size_t total_ = 0;
    std::size_t sent_ = 0;
    errorCode ec_;
};

template <class Buffers>
sending(tcpSocket&, Buffers) -> sending<Buffers>;

}  // namespace pellix
