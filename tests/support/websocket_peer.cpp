/*
 * Provides both ends of a WebSocket conversation for tests. The client's methods wrap a coroutine
 * in runFor, which drives the client's own io_context until the step ends or its deadline passes,
 * so callers see plain blocking calls. The upstream runs on testUpstream's thread: it records the
 * handshake, sends two greetings, then echoes messages until the connection ends. How each
 * connection ended is stored as text, worded by websocketEnding where the stream itself reports
 * the end.
 */
#include "tests/support/websocket_peer.hpp"

#include <utility>

#include "tests/support/run_for.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

// The strings are taken by value so that they live in the coroutine's frame while it is suspended;
// ws is a reference and has to outlive the coroutine.
task<errorCode> connectAndHandshake(websocketStream& ws, tcp::endpoint endpoint, std::string hostField,
                                              std::string target) {
    auto [connectErr] = co_await ws.next_layer().async_connect(endpoint);
    if (connectErr) {
        co_return connectErr;
    }
    auto [handshakeErr] = co_await ws.async_handshake(hostField, target);
    co_return handshakeErr;
}

task<errorCode> writeMessage(websocketStream& ws, websocketMessage message) {
    // Sets the type of the messages written from here on, so it has to come before the write.
    ws.binary(message.Binary);
    auto [ec, n] = co_await ws.async_write(net::buffer(message.Data));
    co_return ec;
}

// Reads one whole message, however many frames it came in. The error is returned beside the
// message and has to be checked first, since the message means nothing after a failed read.
task<std::pair<errorCode, websocketMessage>> readMessage(websocketStream& ws) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer);
    co_return std::pair{ec, websocketMessage{.Binary = ws.got_binary(), .Data = beast::buffers_to_string(buffer.data())}};
}

task<errorCode> closeHandshake(websocketStream& ws, websocket::close_reason reason) {
    auto [ec] = co_await ws.async_close(reason);
    co_return ec;
}

}  // namespace

// Turns the end of a stream into text that tests can compare. Code 1000 with reason "bye" gives
// "close 1000 bye"; with an empty reason the trailing space stays.
std::string websocketEnding(const errorCode& ec, const websocket::close_reason& reason) {
    if (ec == websocket::error::closed) {
        return "close " + std::to_string(reason.code) + " " + std::string(reason.reason.data(), reason.reason.size());
    }
    // The TCP connection ended or was reset before a close frame arrived; which of these errors
    // appears depends on timing, so they share one text.
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe) {
        return "ended without close frame";
    }
    return "error: " + ec.message();
}

// Closing the TCP socket at the deadline makes the pending operation finish with an error, so the
// coroutine can run to its end. A step that times out therefore also ends the connection.
template <class T>
std::optional<T> websocketClient::runFor(task<T> op, std::chrono::milliseconds deadline) {
    // Qualified because the member of the same name hides the free function.
    return pellix::runFor(io_, std::move(op), deadline, [this] {
        errorCode ignored;
        ws_.next_layer().close(ignored);
    });
}

std::optional<Error> websocketClient::connect(const std::string& host, int port, std::string_view hostField,
                                              std::string_view target, std::chrono::milliseconds deadline) {
    auto endpoint = loopbackEndpoint(host, port);
    if (!endpoint) {
        return endpoint.error();
    }
    // One deadline covers both the TCP connect and the handshake. The views are copied into
    // strings that the coroutine then owns.
    return stepError("websocket connect",
                     runFor(connectAndHandshake(ws_, endpoint.value(), std::string(hostField), std::string(target)),
                            deadline));
}

std::optional<Error> websocketClient::write(const websocketMessage& message, std::chrono::milliseconds deadline) {
    return stepError("websocket write", runFor(writeMessage(ws_, message), deadline));
}

// A passed deadline, an ended stream and a message are told apart in that order. The error text of
// an ended stream includes the peer's close code and reason when a close frame came.
Result<websocketMessage> websocketClient::read(std::chrono::milliseconds deadline) {
    auto got = runFor(readMessage(ws_), deadline);
    if (!got) {
        return Error{"websocket read: deadline passed"};
    }
    if (got->first) {
        return Error{websocketEnding(got->first, ws_.reason())};
    }
    return std::move(got->second);
}

std::optional<Error> websocketClient::close(websocket::close_reason reason, std::chrono::milliseconds deadline) {
    return stepError("websocket close", runFor(closeHandshake(ws_, std::move(reason)), deadline));
}

// Closes the TCP socket without a close frame, so the peer sees the stream end with no WebSocket
// goodbye.
void websocketClient::drop() {
    errorCode ignored;
    ws_.next_layer().close(ignored);
}

// The handler captures this, so the coroutines work on this very object. They run on the
// upstream's thread, which is why the accessors take mutex_.
websocketUpstream::websocketUpstream()
    : upstream_(rawUpstreamHandler([this](tcpSocket socket) { return serve(std::move(socket)); })) {}

std::vector<receivedRequest> websocketUpstream::handshakes() const {
    std::lock_guard lock(mutex_);
    return handshakes_;
}

std::vector<std::string> websocketUpstream::endings() const {
    std::lock_guard lock(mutex_);
    return endings_;
}

std::size_t websocketUpstream::echoed() const {
    std::lock_guard lock(mutex_);
    return echoed_;
}

bool websocketUpstream::waitForEndings(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return endings_.size() >= n; });
}

// Takes the lock itself, so it is called without holding mutex_. Each return in serve is preceded
// by exactly one call, which lets waitForEndings count finished connections.
void websocketUpstream::ended(std::string how) {
    std::lock_guard lock(mutex_);
    endings_.push_back(std::move(how));
    changed_.notify_all();
}

task<void> websocketUpstream::serve(tcpSocket socket) {
    // The handshake is read as a plain request first, so that it can be recorded;
    // a Beast client sends nothing behind it before the answer.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto [ec, n] = co_await http::async_read(socket, buffer, request); ec) {
        ended("error: " + ec.message());
        co_return;
    }
    {
        // The record is built before the lock is taken, which keeps the copying outside it.
        receivedRequest handshake = recordOf(request);
        std::lock_guard lock(mutex_);
        handshakes_.push_back(std::move(handshake));
        changed_.notify_all();
    }

    websocketStream ws(std::move(socket));
    // Accepts from the request already read above, instead of waiting for another one on the
    // socket.
    if (auto [ec] = co_await ws.async_accept(request); ec) {
        ended("error: " + ec.message());
        co_return;
    }
    // The text greeting tells the client which target reached the upstream; the binary one checks
    // the other message type.
    for (auto greeting : {websocketMessage{.Binary = false, .Data = std::string(request.target())},
                          websocketMessage{.Binary = true, .Data = std::string(greetingBytes)}}) {
        ws.binary(greeting.Binary);
        if (auto [ec, n] = co_await ws.async_write(net::buffer(greeting.Data)); ec) {
            ended(websocketEnding(ec, ws.reason()));
            co_return;
        }
    }
    for (;;) {
        // A new buffer for each message, since async_read appends and an old message would
        // otherwise be echoed again.
        beast::flat_buffer message;
        auto [readErr, n] = co_await ws.async_read(message);
        if (readErr) {
            ended(websocketEnding(readErr, ws.reason()));
            co_return;
        }
        bool binary = ws.got_binary();
        std::string data = beast::buffers_to_string(message.data());
        // Commands count only as text; a binary message with the same bytes is echoed like any
        // other.
        if (!binary && data == closeCommand) {
            // Sends the close frame and waits for the peer's, so "closed by upstream" means that
            // the closing handshake completed.
            auto [closeErr] = co_await ws.async_close(closeReason);
            ended(closeErr ? "error: " + closeErr.message() : "closed by upstream");
            co_return;
        }
        if (!binary && data == dropCommand) {
            errorCode ignored;
            // Closes the TCP socket below the WebSocket layer, so no close frame is sent.
            ws.next_layer().close(ignored);
            ended("dropped by upstream");
            co_return;
        }
        // The echo goes out with the type the message came in.
        ws.binary(binary);
        if (auto [writeErr, written] = co_await ws.async_write(net::buffer(data)); writeErr) {
            ended(websocketEnding(writeErr, ws.reason()));
            co_return;
        }
        // Reached only after a successful echo, so greetings and commands are not counted. The
        // lock ends with this pass of the loop, before the next read suspends.
        std::lock_guard lock(mutex_);
        ++echoed_;
    }
}

}  // namespace pellix
