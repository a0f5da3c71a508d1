#pragma once
// The few private parts of Asio's socket service and epoll reactor that this
// layer reads or sets, reached by pointer to member: what Asio knows of a
// socket's state bits, and what its reactor knows of a descriptor's readiness.
// Read and checked against the sources of each Boost version that CMakeLists.txt
// lists for them; a build against any other takes Asio's public interface
// instead (PELLIX_ASIO_INTERNALS 0), and this file stops it if it comes here.
#if !PELLIX_ASIO_INTERNALS
#error "Asio's private state is reached only with PELLIX_ASIO_INTERNALS"
#endif
#include <sys/epoll.h>

#include <cstdint>

#include <boost/asio/detail/epoll_reactor.hpp>

#include "http/loop/net.hpp"

namespace pellix::asioInternals {

namespace detail = net::detail;
using reactorState = detail::epoll_reactor::descriptor_state;

// A private member's pointer, from an explicit instantiation, where access is
// not checked.
template <class Tag, typename Tag::type member>
struct exposed {
    friend constexpr typename Tag::type memberOf(Tag) { return member; }
};
struct registeredEventsTag {
    using type = std::uint32_t reactorState::*;
    friend constexpr type memberOf(registeredEventsTag);
};
struct trySpeculativeTag {
    using type = bool (reactorState::*)[detail::epoll_reactor::max_ops];
    friend constexpr type memberOf(trySpeculativeTag);
};
struct reactorTag {
    using type = detail::epoll_reactor* reactorState::*;
    friend constexpr type memberOf(reactorTag);
};
struct epollFdTag {
    using type = int detail::epoll_reactor::*;
    friend constexpr type memberOf(epollFdTag);
};
struct readyEventsTag {
    using type = unsigned detail::scheduler_operation::*;
    friend constexpr type memberOf(readyEventsTag);
};
template struct exposed<registeredEventsTag, &reactorState::registered_events_>;
template struct exposed<trySpeculativeTag, &reactorState::try_speculative_>;
template struct exposed<reactorTag, &reactorState::reactor_>;
template struct exposed<epollFdTag, &detail::epoll_reactor::epoll_fd_>;
template struct exposed<readyEventsTag, &detail::scheduler_operation::task_result_>;

// The socket service's record of a socket: descriptor, state bits, reactor state.
// basic_socket keeps it in a member its derived classes may reach.
struct implementationOf : tcpSocket {
    static auto& of(tcpSocket& socket) { return (socket.*&implementationOf::impl_).get_implementation(); }
};

// The events the reactor registered for the descriptor.
inline std::uint32_t& registeredEvents(reactorState& s) { return s.*memberOf(registeredEventsTag{}); }
// Whether the reactor tries a read at once when one starts, before it waits:
// set whenever epoll reports the descriptor readable.
inline bool& tryReadAtOnce(reactorState& s) { return (s.*memberOf(trySpeculativeTag{}))[detail::epoll_reactor::read_op]; }
inline int epollFd(reactorState& s) { return (s.*memberOf(reactorTag{}))->*memberOf(epollFdTag{}); }
// The events of the descriptor's latest report from epoll, which the reactor
// queues the state with (a private base, hence the cast).
inline unsigned lastReport(const reactorState& s) {
    return ((const detail::scheduler_operation*)(&s))->*memberOf(readyEventsTag{});
}

}  // namespace pellix::asioInternals
