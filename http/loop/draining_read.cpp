#include "http/loop/draining_read.hpp"

#if PELLIX_ASIO_INTERNALS
namespace pellix {

void watchPeerClose(tcpSocket& socket) {
    auto& impl = asioInternals::implementationOf::of(socket);
    auto* s = impl.reactor_data_;
    if (!s) {
        return;
    }
    auto& events = asioInternals::registeredEvents(*s);
    if (events == 0 || (events & EPOLLRDHUP)) {
        return;
    }
    epoll_event ev{};
    ev.events = events | EPOLLRDHUP;
    ev.data.ptr = s;
    if (::epoll_ctl(asioInternals::epollFd(*s), EPOLL_CTL_MOD, impl.socket_, &ev) != 0) {
        return;
    }
    events = ev.events;
    // A change of registration reports whatever is there already: the next read
    // may wait for epoll.
    asioInternals::tryReadAtOnce(*s) = false;
}

}  // namespace pellix
#endif
