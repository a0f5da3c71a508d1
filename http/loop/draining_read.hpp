#pragma once
// Reads that tell the reactor when they have emptied the socket.
//
// Asio's reactor tries a read at once when it starts, before it waits, unless
// the socket's last read met the end of the stream; epoll's next report that
// the socket is readable sets the trying again. On a kept-alive connection the
// next request, and the next answer from upstream, are never there that soon:
// that try found nothing, one system call in vain per request on each side
// (bench/syscalls.sh, TRACER=perf). A read into a drainingBuffer that takes less
// than its room has emptied the socket, and tells the reactor so as the end of
// the stream does: the next read waits for epoll's next report, which every
// byte that arrives later brings.
//
// One report may not come: when the peer's close arrived with the last bytes,
// and was reported with them before the read took both. So a short read stops
// the trying only on a socket whose registration asks for the peer's close
// (watchPeerClose), and only when its latest report did not carry one.
//
// Telling the reactor so reaches into Asio's private state (asio_internals.hpp),
// which is read and checked for the Boost versions CMakeLists.txt lists; with any
// other Boost, or with -DPELLIX_ASIO_INTERNALS=OFF, PELLIX_ASIO_INTERNALS is 0
// and these are Asio's own reads through its public interface: a plain buffer,
// and no change of registration. Correct everywhere, at the cost of the reads
// that find nothing.
#include "http/loop/net.hpp"

#if PELLIX_ASIO_INTERNALS
#include <sys/epoll.h>

#include <cstddef>

#include <boost/asio/detail/reactive_socket_recv_op.hpp>

#include "http/loop/asio_internals.hpp"

namespace pellix {

// One buffer, and the reactor's state of the socket read into it.
struct drainingBuffer {
    net::mutable_buffer room;
    asioInternals::reactorState* reactor;

    const net::mutable_buffer* begin() const { return &room; }
    const net::mutable_buffer* end() const { return &room + 1; }
};

inline drainingBuffer draining(tcpSocket& socket, net::mutable_buffer room) {
    return {room, asioInternals::implementationOf::of(socket).reactor_data_};
}

// Whether a read of `got` bytes into `buffer` left nothing behind that no
// report from epoll will announce.
inline bool emptied(const drainingBuffer& buffer, std::size_t got) {
    if (got == 0) {
        return true;  // end of stream or a failure, as Asio has it
    }
    auto* s = buffer.reactor;
    return got < buffer.room.size() && s && (asioInternals::registeredEvents(*s) & EPOLLRDHUP) &&
           !(asioInternals::lastReport(*s) & EPOLLRDHUP);
}

// Adds the peer's close to what epoll reports for `socket`, once per socket (an
// epoll_ctl), so that its reads into a drainingBuffer can stop the reactor's
// trying. Call on the socket's own thread.
void watchPeerClose(tcpSocket& socket);

}  // namespace pellix

namespace boost::asio::detail {

// Asio's read, but for the last step: see pellix::emptied.
template <>
inline reactor_op::status reactive_socket_recv_op_base<pellix::drainingBuffer>::do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.room.data(), o->buffers_.room.size(), o->flags_,
                                        (o->state_ & socket_ops::stream_oriented) != 0, o->ec_,
                                        o->bytes_transferred_)) {
        return not_done;
    }
    return pellix::emptied(o->buffers_, o->bytes_transferred_) ? done_and_exhausted : done;
}

}  // namespace boost::asio::detail

#else

namespace pellix {

inline net::mutable_buffer draining(tcpSocket&, net::mutable_buffer room) { return room; }
inline void watchPeerClose(tcpSocket&) {}

}  // namespace pellix

#endif
