#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/websocket.hpp>

#include "common/result.hpp"
#include "http/loop/net.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {

using namespace std::chrono_literals;

namespace websocket = beast::websocket;
using websocketStream = websocket::stream<tcpSocket>;

// One websocket message as a peer read it or is to send it.
struct websocketMessage {
    bool Binary = false;
    std::string Data;
    bool operator==(const websocketMessage&) const = default;
};

// How a peer saw its websocket connection end: "close <code> <reason>" after a
// closing handshake the other side started (the TCP connection is over by then
// as well), "ended without close frame" when the TCP connection ended without
// one, otherwise "error: <message>".
std::string websocketEnding(const errorCode& ec, const websocket::close_reason& reason);

// A websocket client over a real socket (Beast, RFC 6455, masking and all). Each
// call runs its own io_context for at most its deadline; a call whose deadline
// passes closes the connection. Use from one thread.
class websocketClient {
public:
    websocketClient() = default;
    websocketClient(const websocketClient&) = delete;
    websocketClient& operator=(const websocketClient&) = delete;

    // Connects to host:port and runs the opening handshake for `target` with
    // `hostField` as the Host field.
    std::optional<Error> connect(const std::string& host, int port, std::string_view hostField,
                                 std::string_view target, std::chrono::milliseconds deadline = 5s);
    std::optional<Error> write(const websocketMessage& message, std::chrono::milliseconds deadline = 5s);
    // The next message; when the connection ends instead, an error whose text is
    // websocketEnding's.
    Result<websocketMessage> read(std::chrono::milliseconds deadline = 5s);
    // The closing handshake; returns once the peer answered the close frame and
    // the TCP connection has ended.
    std::optional<Error> close(websocket::close_reason reason, std::chrono::milliseconds deadline = 5s);
    // Closes the TCP connection without a close frame.
    void drop();

private:
    template <class T>
    std::optional<T> runFor(task<T> op, std::chrono::milliseconds deadline);

    net::io_context io_;
    websocketStream ws_{io_};
};

// A websocket server on 127.0.0.1, a testUpstream with a raw handler. On each
// connection it reads the opening handshake, completes it, sends a text message
// holding the request target and the binary message greetingBytes, then echoes
// every message with its type. The text closeCommand makes it start the closing
// handshake with closeReason instead of echoing; dropCommand makes it close its
// socket without a close frame. It records every handshake request and how each
// connection ended. Accessors are safe from any thread.
class websocketUpstream {
public:
    static constexpr std::string_view greetingBytes{"\x00\xff\x80\x0a", 4};
    static constexpr std::string_view closeCommand = "close please";
    static constexpr std::string_view dropCommand = "drop please";
    static inline const websocket::close_reason closeReason{websocket::close_code(4000), "upstream done"};

    websocketUpstream();
    int port() const { return upstream_.port(); }

    std::vector<receivedRequest> handshakes() const;
    // One entry per ended connection, in the order they ended (see websocketEnding;
    // a connection the upstream dropped itself reads "dropped by upstream").
    std::vector<std::string> endings() const;
    std::size_t echoed() const;
    // False when the deadline passes before n connections ended.
    bool waitForEndings(std::size_t n, std::chrono::milliseconds deadline = 5s) const;

private:
    task<void> serve(tcpSocket socket);
    void ended(std::string how);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<receivedRequest> handshakes_;
    std::vector<std::string> endings_;
    std::size_t echoed_ = 0;
    testUpstream upstream_;  // last: its thread, which runs serve(), stops first
};

}  // namespace pellix
