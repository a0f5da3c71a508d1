#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/loop/net.hpp"

namespace pellix {

using namespace std::chrono_literals;

using httpRequest = http::request<http::string_body>;
using httpResponse = http::response<http::string_body>;

// host, an IP address rather than a name, and port as an endpoint; an error
// naming host when it is not an address.
Result<net::ip::tcp::endpoint> loopbackEndpoint(const std::string& host, int port);

// An HTTP/1.1 request with the Host field set; with a body, Content-Length too.
httpRequest makeRequest(http::verb method, std::string_view target, std::string_view host, std::string body = {});

// Bytes read off a connection.
struct rawReply {
    std::string Bytes;
    bool Closed = false;    // the peer closed (or reset) the connection
    bool TimedOut = false;  // the deadline passed first
};

// One client connection over a real socket, for keep-alive and pipelining
// tests. Each call runs its own io_context for at most its deadline; a call whose
// deadline passes closes the connection. Bytes read past one response stay
// buffered for the next read. Use from one thread.
class httpConnection {
public:
    httpConnection() = default;
    httpConnection(const httpConnection&) = delete;
    httpConnection& operator=(const httpConnection&) = delete;

    std::optional<Error> connect(const std::string& host, int port, std::chrono::milliseconds deadline = 5s);
    std::optional<Error> send(const httpRequest& request, std::chrono::milliseconds deadline = 5s);
    std::optional<Error> sendRaw(std::string_view bytes, std::chrono::milliseconds deadline = 5s);
    // Reads one response; `toHead` when it answers a HEAD request (no body follows).
    Result<httpResponse> readResponse(bool toHead = false, std::chrono::milliseconds deadline = 5s);
    // Reads until the peer closes, `limit` bytes are buffered (0: no limit) or the
    // deadline passes; returns everything buffered and empties the buffer.
    rawReply readRaw(std::size_t limit = 0, std::chrono::milliseconds deadline = 5s);
    // Ends this side's sending (a FIN); reading goes on.
    void shutdownSend();
    // Sends `bytes` and ends the sending, the FIN in the same segment as the last
    // bytes (the socket is corked until the end).
    std::optional<Error> sendRawThenEnd(std::string_view bytes, std::chrono::milliseconds deadline = 5s);
    void close();

private:
    template <class T>
    std::optional<T> runFor(task<T> op, std::chrono::milliseconds deadline);

    net::io_context io_;
    tcpSocket socket_{io_};
    beast::flat_buffer buffer_;
};

// One request on a fresh connection; the response, or why there is none.
Result<httpResponse> httpCall(const std::string& host, int port, const httpRequest& request,
                              std::chrono::milliseconds deadline = 5s);

// Writes `bytes` on a fresh connection, then reads until the peer closes, `limit`
// bytes arrived (0: no limit) or the deadline passes. An error only when the
// connection or the write fails.
Result<rawReply> rawExchange(const std::string& host, int port, std::string_view bytes, std::size_t limit = 0,
                             std::chrono::milliseconds deadline = 5s);

// Opens one connection per request, all of them before any request is written,
// then sends every request and reads every response concurrently on one
// io_context. One result per request, in order; those unfinished at the deadline
// are errors.
std::vector<Result<httpResponse>> concurrentCalls(const std::string& host, int port,
                                                  const std::vector<httpRequest>& requests,
                                                  std::chrono::milliseconds deadline = 5s);

}  // namespace pellix
