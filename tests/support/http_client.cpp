/*
 * Gives tests a blocking HTTP client over real TCP sockets. Each httpConnection call wraps one
 * small coroutine in runFor, which drives the connection's own io_context until the coroutine ends
 * or the deadline passes. The coroutines return an errorCode as a value, so an empty optional from
 * runFor means a timeout and nothing else. Calls on one connection share its socket and read
 * buffer, and connect has to come first. concurrentCalls goes around the class and runs one
 * coroutine per request on a single io_context.
 */
#include "tests/support/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>

#include "tests/support/fail_on_exception.hpp"
#include "tests/support/run_for.hpp"
#include "tests/support/time_left.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

// The ways a peer's end shows up: eof and connection_reset come from socket reads, end_of_stream
// from Beast's message reads. Other errors, such as an aborted operation, don't count as a close.
bool isClosed(const errorCode& ec) {
    return ec == net::error::eof || ec == net::error::connection_reset || ec == http::error::end_of_stream;
}

task<errorCode> connectTo(tcpSocket& socket, tcp::endpoint endpoint) {
    auto [ec] = co_await socket.async_connect(endpoint);
    co_return ec;
}

// The view is not copied, so the caller's bytes must stay alive until the write has ended.
task<errorCode> writeBytes(tcpSocket& socket, std::string_view bytes) {
    auto [ec, n] = co_await net::async_write(socket, net::buffer(bytes));
    co_return ec;
}

task<errorCode> writeRequest(tcpSocket& socket, const httpRequest& request) {
    auto [ec, n] = co_await http::async_write(socket, request);
    co_return ec;
}

// The message is left in the caller's parser. Bytes read beyond it stay in buffer, so the same
// buffer must go to the next read on this socket.
task<errorCode> readMessage(tcpSocket& socket, beast::flat_buffer& buffer,
                                      http::response_parser<http::string_body>& parser) {
    auto [ec, n] = co_await http::async_read(socket, buffer, parser);
    co_return ec;
}

// The limit is tested before each read, so bytes left over from an earlier read can meet it
// without touching the socket. It is a threshold, not a cap: with limit 10 and 8 bytes buffered,
// one more read may add 500 and 508 are kept. With limit 0 only an error, such as the peer's
// close, ends the loop.
task<errorCode> readUntil(tcpSocket& socket, beast::flat_buffer& buffer, std::size_t limit) {
    for (;;) {
        if (limit != 0 && buffer.size() >= limit) {
            co_return errorCode{};
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(16 * 1024));
        // prepare only reserves space; received bytes count in size() and data() once committed.
        // Committing before the error check keeps whatever arrived.
        buffer.commit(n);
        if (ec) {
            co_return ec;
        }
    }
}

std::string takeAll(beast::flat_buffer& buffer) {
    std::string bytes = beast::buffers_to_string(buffer.data());
    // Without this the next read would hand out the same bytes again.
    buffer.consume(buffer.size());
    return bytes;
}

// One request and its response on a connection of its own; the result slot
// belongs to the caller and outlives the io_context that runs this.
task<void> exchangeOn(tcpSocket socket, httpRequest request, Result<httpResponse>& out) {
    auto [writeErr, written] = co_await http::async_write(socket, request);
    if (writeErr) {
        out = Error{"write request: " + writeErr.message()};
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast parsers cap the body size by default; none lifts the cap, so a large response is not
    // turned into an error.
    parser.body_limit(boost::none);
    // A HEAD response may carry a Content-Length with no body behind it. Without skip the read
    // would wait for bytes that never come.
    parser.skip(request.method() == http::verb::head);
    auto [readErr, n] = co_await http::async_read(socket, buffer, parser);
    if (readErr) {
        out = Error{"read response: " + readErr.message()};
        co_return;
    }
    out = parser.release();
}

// Connects every socket first, so that all connections are open at once, then
// starts the exchanges.
task<void> connectAllThenExchange(tcp::endpoint endpoint, const std::vector<httpRequest>& requests,
                                            std::vector<Result<httpResponse>>& results) {
    auto ex = co_await net::this_coro::executor;
    // Indexed like requests and results. A slot left empty marks a failed connect, whose error is
    // already in results[i], and the second loop passes over it.
    std::vector<std::optional<tcpSocket>> sockets(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        tcpSocket socket(ex);
        auto [ec] = co_await socket.async_connect(endpoint);
        if (ec) {
            results[i] = Error{"connect: " + ec.message()};
            continue;
        }
        sockets[i].emplace(std::move(socket));
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (sockets[i]) {
            // The socket and the request are passed by value, so the spawned exchange owns them
            // after this coroutine has returned. Only the result slot is a reference, which holds
            // because the vector is not resized.
            net::co_spawn(ex, exchangeOn(std::move(*sockets[i]), requests[i], results[i]),
                          failOnException);
        }
    }
}

}  // namespace

// Only address literals are parsed and no name is looked up, so "localhost" gives the error. Any
// literal IP address is accepted, loopback or not.
Result<tcp::endpoint> loopbackEndpoint(const std::string& host, int port) {
    errorCode ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) {
        return Error{"not an IP address: " + host};
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

httpRequest makeRequest(http::verb method, std::string_view target, std::string_view host, std::string body) {
    // Beast writes the HTTP version as major times ten plus minor: 11 is HTTP/1.1.
    httpRequest request{method, target, 11};
    request.set(http::field::host, host);
    if (!body.empty()) {
        request.body() = std::move(body);
        // Derives Content-Length from the body, so the body must be in place first: "hi" gives 2.
        // A request without a body gets no Content-Length here, whatever its method.
        request.prepare_payload();
    }
    return request;
}

// The callback closes the socket at the deadline, which makes a pending operation complete with an
// error instead of holding on to the socket. The call is qualified because this member hides the
// free function of the same name.
template <class T>
std::optional<T> httpConnection::runFor(task<T> op, std::chrono::milliseconds deadline) {
    return pellix::runFor(io_, std::move(op), deadline, [this] {
        errorCode ignored;
        socket_.close(ignored);
    });
}

std::optional<Error> httpConnection::connect(const std::string& host, int port, std::chrono::milliseconds deadline) {
    auto endpoint = loopbackEndpoint(host, port);
    if (!endpoint) {
        return endpoint.error();
    }
    return stepError("connect", runFor(connectTo(socket_, endpoint.value()), deadline));
}

std::optional<Error> httpConnection::send(const httpRequest& request, std::chrono::milliseconds deadline) {
    return stepError("write request", runFor(writeRequest(socket_, request), deadline));
}

std::optional<Error> httpConnection::sendRaw(std::string_view bytes, std::chrono::milliseconds deadline) {
    return stepError("write", runFor(writeBytes(socket_, bytes), deadline));
}

Result<httpResponse> httpConnection::readResponse(bool toHead, std::chrono::milliseconds deadline) {
    // A parser takes a single message, so each call needs a new one, while buffer_ carries over.
    // When two pipelined responses arrive together, the second is parsed from buffer_ by the next
    // call.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(toHead);
    if (auto err = stepError("read response", runFor(readMessage(socket_, buffer_, parser), deadline))) {
        return *err;
    }
    return parser.release();
}

rawReply httpConnection::readRaw(std::size_t limit, std::chrono::milliseconds deadline) {
    rawReply reply;
    auto ec = runFor(readUntil(socket_, buffer_, limit), deadline);
    // An empty ec is the timeout. Reaching the limit gives a present but successful ec, so
    // TimedOut and Closed are then both false.
    reply.TimedOut = !ec;
    reply.Closed = ec && isClosed(*ec);
    // Taken whatever the outcome: bytes that came before a timeout or a reset are still returned.
    reply.Bytes = takeAll(buffer_);
    return reply;
}

void httpConnection::shutdownSend() {
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<Error> httpConnection::sendRawThenEnd(std::string_view bytes, std::chrono::milliseconds deadline) {
    // Corking must precede the write. Otherwise the bytes could leave at once and the FIN would
    // follow in a segment of its own.
    int on = 1;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (auto err = sendRaw(bytes, deadline)) {
        return err;
    }
    shutdownSend();  // the FIN goes out on the corked bytes
    return std::nullopt;
}

// Errors are ignored, so this may be called on a connection that is already closed. buffer_ is not
// cleared.
void httpConnection::close() {
    errorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

Result<httpResponse> httpCall(const std::string& host, int port, const httpRequest& request,
                              std::chrono::milliseconds deadline) {
    // One point in time bounds all three steps: with a deadline of 5s, a connect that takes 1s
    // leaves 4s for the write and the read together.
    auto until = std::chrono::steady_clock::now() + deadline;
    httpConnection c;
    if (auto err = c.connect(host, port, timeLeft(until))) {
        return *err;
    }
    if (auto err = c.send(request, timeLeft(until))) {
        return *err;
    }
    return c.readResponse(request.method() == http::verb::head, timeLeft(until));
}

Result<rawReply> rawExchange(const std::string& host, int port, std::string_view bytes, std::size_t limit,
                             std::chrono::milliseconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    httpConnection c;
    if (auto err = c.connect(host, port, timeLeft(until))) {
        return *err;
    }
    if (auto err = c.sendRaw(bytes, timeLeft(until))) {
        return *err;
    }
    // A timeout while reading is no error here; it is reported in the reply's TimedOut next to the
    // bytes that did arrive.
    return c.readRaw(limit, timeLeft(until));
}

std::vector<Result<httpResponse>> concurrentCalls(const std::string& host, int port,
                                                  const std::vector<httpRequest>& requests,
                                                  std::chrono::milliseconds deadline) {
    // Every slot starts as the deadline error and is overwritten when its connect fails or its
    // exchange ends. What is unfinished when run_for returns therefore needs no handling of its
    // own.
    std::vector<Result<httpResponse>> results(requests.size(), Error{"no response within the deadline"});
    auto endpoint = loopbackEndpoint(host, port);
    if (!endpoint) {
        std::fill(results.begin(), results.end(), endpoint.error());
        return results;
    }
    // Declared after `results`: destroying the context destroys unfinished
    // exchanges, which still refer to their slots.
    net::io_context io;
    net::co_spawn(io, connectAllThenExchange(endpoint.value(), requests, results),
                  failOnException);
    // Returns early once no work is left. All coroutines run on this thread, so the slots need no
    // lock.
    io.run_for(deadline);
    return results;
}

}  // namespace pellix
