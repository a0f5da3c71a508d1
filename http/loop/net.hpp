#pragma once
// The parts of Asio and Beast the HTTP layer uses, not the whole libraries: these
// headers are parsed by every file that uses sockets (and precompiled for them,
// http/CMakeLists.txt). A file that needs more includes it itself.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/wait_traits.hpp>
#include <boost/asio/write.hpp>

#include "http/wire/beast_http.hpp"

namespace pellix {

// Every object lives on one io_context, so coroutines and I/O objects name its
// executor type directly: no type-erased executor on the path of each operation.
using executorType = net::io_context::executor_type;
template <class T>
using task = net::awaitable<T, executorType>;
// Every co_await of an operation yields [ec, ...]. Deferred operations are awaited
// directly, without the extra coroutine frame that use_awaitable puts around each
// (bench/compare.sh, requests per proxy CPU-second).
using awaitToken = net::as_tuple_t<net::deferred_t>;
using tcpSocket = awaitToken::as_default_on_t<net::basic_stream_socket<net::ip::tcp, executorType>>;
using tcpAcceptor = awaitToken::as_default_on_t<net::basic_socket_acceptor<net::ip::tcp, executorType>>;
using tcpResolver = awaitToken::as_default_on_t<net::ip::basic_resolver<net::ip::tcp, executorType>>;
using steadyTimer =
    awaitToken::as_default_on_t<net::basic_waitable_timer<std::chrono::steady_clock,
                                                         net::wait_traits<std::chrono::steady_clock>, executorType>>;

}  // namespace pellix
