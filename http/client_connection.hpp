#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/incoming_request.hpp"
#include "http/net.hpp"
#include "http/request_parser.hpp"
#include "http/response_fields.hpp"

namespace pellix {

// One client connection of the HTTP server and the exchange in progress on it: the
// parsed request head, its unread body, and the response being written. Handlers
// answer through it; the server's loop reads the next request once they return.
// Lives on one thread's io_context and is used by one task at a time.
class clientConnection {
public:
    clientConnection(tcpSocket socket, std::size_t worker);

    // Server loop. Reads and parses the next request head; errors mean "stop":
    // end of stream, or a request refused before any handler sees it (see
    // refusedStatus()).
    task<errorCode> readRequest();
    const incomingRequest& request() const { return request_; }
    // The status a refused request is answered with (400, 431 or 501); 0 when the
    // last readRequest() refused nothing.
    unsigned refusedStatus() const { return refusedStatus_; }
    // Completes the exchange after the handler returned (empty response if it wrote
    // none, leftover body drained); true when the connection can take another request.
    task<bool> finishExchange();
    // True when the exchange is complete and the connection can take another
    // request with nothing left to do; otherwise finishExchange() says.
    bool finishedCleanly();
    void close();

    // The index of the thread (and io_context) this connection lives on.
    std::size_t worker() const { return worker_; }
    executorType executor() { return socket_.get_executor(); }

    // Request body. hasBody() is false for requests framed without one.
    bool hasBody() const;
    bool bodyChunked() const;
    std::optional<std::uint64_t> bodyLength() const;  // from Content-Length
    bool bodyDone() const;
    bool bodyStarted() const { return bodyStarted_; }
    // Reads the next piece of the body into `buf`; 0 bytes with no error at its
    // end. Sends "100 Continue" first when the client asked for it.
    task<std::pair<errorCode, std::size_t>> readBody(net::mutable_buffer buf);

    // Response. Fields set before the head is written go out with it.
    responseFields& header() { return fields_; }
    // A complete response with Content-Length (unless one was set already); the
    // body is left out when `sendBody` is false (HEAD).
    task<errorCode> writeResponse(unsigned status, std::string_view body, bool sendBody = true);
    // A streamed response: the framing follows from `contentLength` (kept as set in
    // the fields), or chunked for HTTP/1.1, or delimited by close for HTTP/1.0.
    // With `noBody` the response carries none (HEAD, 204, 304). `first` is sent
    // together with the head. `last` says the body ends with this piece (a chunked
    // body's last chunk then goes in the same write); the response is then complete.
    task<errorCode> writeHead(unsigned status, bool noBody, bool lengthKnown, net::const_buffer first = {},
                              bool last = false);
    task<errorCode> writeBody(net::const_buffer piece, bool last = false);
    // The connection closes after this exchange.
    void closeAfterResponse() { closeAfter_ = true; }

    // Watches the client while the handler waits on something else, until the
    // returned guard goes: when the client closes or fails, `abortTarget` is
    // closed (so every wait on it ends at once) and the guard reports it. Bytes
    // the client sends meanwhile (a pipelined request) stay unread for the next
    // readRequest, and watching stops there. Only once the request body is read.
    class watchGuard {
    public:
        struct state;
        explicit watchGuard(std::shared_ptr<state> s = {}) : state_(std::move(s)) {}
        watchGuard(watchGuard&&) = default;
        watchGuard& operator=(watchGuard&&) = delete;
        ~watchGuard();
        bool clientGone() const;

    private:
        std::shared_ptr<state> state_;
    };
    watchGuard watchClient(tcpSocket& abortTarget);

    // Takes the connection over: the socket and the bytes already read past the
    // request head. The server no longer touches it afterwards.
    struct hijacked {
        tcpSocket socket;
        std::string buffered;
    };
    std::optional<hijacked> hijack();
    bool isHijacked() const { return hijacked_; }

private:
    // Serialises the head into head_ and settles whether the connection stays open.
    void prepareHead(unsigned status);
    // Passes `ec` on; a failed read or write leaves the connection unfit for reuse.
    errorCode noteFailure(errorCode ec) {
        broken_ = broken_ || ec.failed();
        return ec;
    }
    static void armWatch(std::shared_ptr<watchGuard::state> s);
    friend class watchArming;
    task<bool> drainBody();
    void keepBufferSmall();

    tcpSocket socket_;
    std::size_t worker_;
    std::string remoteAddr_;
    beast::flat_buffer buffer_;
    std::optional<requestParser> parser_;
    incomingRequest request_;
    responseFields fields_;
    std::string head_;
    std::shared_ptr<watchGuard::state> watch_;  // the last exchange's, for reuse
    unsigned refusedStatus_ = 0;
    bool bodyStarted_ = false;
    bool headWritten_ = false;
    bool responseDone_ = false;
    bool chunked_ = false;
    bool closeDelimited_ = false;
    bool closeAfter_ = false;
    bool broken_ = false;
    bool hijacked_ = false;
};

}  // namespace pellix
