#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace pellix {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errorCode = boost::system::error_code;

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
