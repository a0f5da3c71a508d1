#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace pellix {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using errorCode = boost::system::error_code;

using awaitToken = net::as_tuple_t<net::use_awaitable_t<>>;  // every co_await yields [ec, ...]
using tcpSocket = awaitToken::as_default_on_t<net::ip::tcp::socket>;
using tcpAcceptor = awaitToken::as_default_on_t<net::ip::tcp::acceptor>;
using tcpResolver = awaitToken::as_default_on_t<net::ip::tcp::resolver>;
using steadyTimer = awaitToken::as_default_on_t<net::steady_timer>;

}  // namespace pellix
