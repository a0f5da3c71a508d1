#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/incoming_request.hpp"
#include "http/client_watch.hpp"
#include "http/exchange_state.hpp"
#include "http/net.hpp"
#include "http/request_parser.hpp"
#include "http/response_fields.hpp"
#include "http/response_head.hpp"
#include "http/stream_relay.hpp"
#include "http/worker_state.hpp"

namespace pellix {

// One client connection of the HTTP server and the exchange in progress on it: the
// parsed request head, its unread body, and the response being written. Handlers
// answer through it; the server's loop reads the next request once they return.
// Lives on one worker's thread and is used by one task at a time.
class clientConnection {
public:
    // `peer` is the client's address, as the accept gave it.
    clientConnection(tcpSocket socket, const net::ip::tcp::endpoint& peer, workerState& worker);
    ~clientConnection();
    clientConnection(const clientConnection&) = delete;
    clientConnection& operator=(const clientConnection&) = delete;

    // Server loop. Reads and parses the next request head; errors mean "stop":
    // end of stream, or a request refused before any handler sees it (see
    // refusedStatus()), except idleError.
    task<errorCode> readRequest();
    // What readRequest() gives when nothing of the next request is there and the
    // exchange state went back to the worker (the client stayed quiet for long,
    // or too many connections wait holding theirs): wait with waitForRequest(),
    // then read again.
    static constexpr auto idleError = net::error::would_block;
    // Calls `handler` with an errorCode when the client has sent something or
    // closed. Takes a handler rather than being awaited: the server's task ends
    // while the connection waits, so an idle connection holds no buffer, parser
    // or coroutine frame, little more than its socket (bench/idle.sh).
    template <class Handler>
    void waitForRequest(Handler&& handler) {
        socket_.async_wait(net::socket_base::wait_read, std::forward<Handler>(handler));
    }
    const incomingRequest& request() const { return x_->request; }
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

    // The state of the thread this connection lives on: its pools, buffers, caches.
    workerState& worker() const { return worker_; }
    executorType executor() { return socket_.get_executor(); }

    // Request body. bodyDone() is true at once for a request framed without one.
    bool bodyChunked() const;
    std::optional<std::uint64_t> bodyLength() const;  // from Content-Length
    bool bodyDone() const;
    bool bodyStarted() const { return bodyStarted_; }
    // Reads the next piece of the body into `buf`; 0 bytes with no error at its
    // end. Sends "100 Continue" first when the client asked for it.
    task<std::pair<errorCode, std::size_t>> readBody(net::mutable_buffer buf);
    // How much of a body of known length is still in the socket, when none of it
    // waits in the read buffer: then relayBodyTo() can pass it on untouched.
    // Nothing for a chunked body, a done one, or while buffered bytes remain.
    std::optional<std::uint64_t> unreadBodyLength() const;
    // Passes the rest of the body straight to `to` (see relayStream), after
    // "100 Continue" when the client asked for it. The body is done afterwards,
    // unless the relay failed, which leaves the connection unfit for reuse.
    task<relayEnd> relayBodyTo(tcpSocket& to);

    // Room for the request's head as it goes upstream, kept with the exchange so
    // that a retry can send it again and the next request finds the room.
    std::string& upstreamHead() { return x_->upstreamHead; }

    // Response. Fields set before the head is written go out with it.
    responseFields& header() { return x_->fields; }
    // A complete response with Content-Length (unless one was set already); the
    // body is left out when `sendBody` is false (HEAD).
    task<errorCode> writeResponse(unsigned status, std::string_view body, bool sendBody = true);
    // A streamed response, its body delimited as formatResponseHead says for
    // `framing`. `first` is sent together with the head. `last` says the body ends
    // with this piece (a chunked body's last chunk then goes in the same write); the
    // response is then complete, as it is at once for a response without a body.
    task<errorCode> writeHead(unsigned status, responseFraming framing, net::const_buffer first = {},
                              bool last = false);
    task<errorCode> writeBody(net::const_buffer piece, bool last = false);
    // True once a head is out whose body goes to the client as it is (not chunked).
    bool bodyPassesUnchanged() const { return headWritten_ && !chunked_ && !responseDone_; }
    // Passes the last `length` bytes of such a body straight from `from` (see
    // relayStream), or with no length all until `from` ends, which is then no
    // error; the response is complete when all arrived.
    task<relayEnd> relayBodyFrom(tcpSocket& from, std::optional<std::uint64_t> length);
    // The connection closes after this exchange.
    void closeAfterResponse() { closeAfter_ = true; }

    // Watches the client while the handler waits on something else, until the
    // returned guard goes: when the client closes or fails, `abortTarget` is closed
    // (so every wait on it ends at once), the guard reports it and the connection
    // closes after the exchange. Bytes the client sends meanwhile (a pipelined
    // request) stay unread for the next readRequest, and watching stops there. Only
    // once the request body is read.
    watchGuard watchClient(tcpSocket& abortTarget);

    // Takes the connection over: the socket and the bytes already read past the
    // request head. The server no longer touches it afterwards.
    struct hijacked {
        tcpSocket socket;
        std::string buffered;
    };
    std::optional<hijacked> hijack();
    // After a hijack, once the handler reads the request no more: gives back
    // what the exchange held (request, fields, parser), so a long-lived tunnel
    // keeps none of it. request() is gone afterwards.
    void releaseAfterHijack();
    bool isHijacked() const { return hijacked_; }

private:
    // Serialises the head into the exchange's head and settles whether the connection stays open.
    void prepareHead(unsigned status, responseFraming framing);
    // Passes `ec` on; a failed read or write leaves the connection unfit for reuse.
    errorCode noteFailure(errorCode ec) {
        broken_ = broken_ || ec.failed();
        return ec;
    }
    // A failure, or a client that left while watched.
    bool broken() const { return broken_ || (x_->watch && x_->watch->gone); }
    task<bool> drainBody();
    // Sends "100 Continue" when the client waits for it before its body.
    task<errorCode> startBody();

    tcpSocket socket_;
    workerState& worker_;
    std::string remoteAddr_;
    std::unique_ptr<exchangeState> x_;  // null while idle between requests
    unsigned refusedStatus_ = 0;
    bool fresh_ = true;  // no request read yet
    bool bodyStarted_ = false;
    bool bodyRelayed_ = false;  // the body went past the parser (relayBodyTo)
    bool headWritten_ = false;
    bool responseDone_ = false;
    bool chunked_ = false;
    bool closeAfter_ = false;
    bool broken_ = false;
    bool hijacked_ = false;
};

}  // namespace pellix
