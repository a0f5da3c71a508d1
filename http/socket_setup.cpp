#include "http/socket_setup.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/version.hpp>

namespace pellix {
namespace {

static_assert(BOOST_VERSION / 100 == 1081, "the socket state bits below are Boost 1.81's; check them again");

namespace ops = net::detail::socket_ops;

// Reaches the state bits Asio keeps for a socket, through the implementation
// member that basic_socket keeps for its derived classes.
struct stateAccess : tcpSocket {
    static ops::state_type& of(tcpSocket& socket) {
        return (socket.*&stateAccess::impl_).get_implementation().state_;
    }
};

// A descriptor created non-blocking, by this process and not duplicated: Asio's
// assign() cannot know either, and assumes neither.
void markNonBlocking(tcpSocket& socket) {
    auto& state = stateAccess::of(socket);
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
}

}  // namespace

errorCode openSocket(tcpSocket& socket, const net::ip::tcp& protocol) {
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        return errorCode(errno, boost::system::system_category());
    }
    return adoptSocket(socket, protocol, fd);
}

errorCode adoptSocket(tcpSocket& socket, const net::ip::tcp& protocol, int fd) {
    errorCode ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    markNonBlocking(socket);
    return ec;
}

}  // namespace pellix
