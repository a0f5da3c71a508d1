#pragma once
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/incoming_request.hpp"
#include "http/loop/net.hpp"
#include "http/sides/client_watch.hpp"
#include "http/sides/exchange_state.hpp"
#include "http/sides/request_body_reader.hpp"
#include "http/sides/response_writer.hpp"

namespace pellix {

class workerState;

// What clientConnection::readRequest() ends with.
enum class requestRead {
    ready,     // a request head is in: serve it
    wentIdle,  // nothing of the next request is there, and the exchange state went back
               // to the worker (the client stayed quiet for long, or too many connections
               // wait holding theirs): waitForRequest(), then read again
    refused,   // refused before any handler sees it: answer refusedStatus(), then close
    ended,     // end of stream, or reading failed: close
};

// One client connection of the HTTP server and the exchange in progress on it.
// The connection reads each request head; a handler then reads the request's
// body through body() and answers through response(), and the connection
// finishes the exchange (a default answer, the unread body drained) before the
// next request. It can also be handed over whole, to a tunnel. Lives on one
// worker's thread and is used by one task at a time.
class clientConnection {
public:
    // `peer` is the client's address, as the accept gave it.
    clientConnection(tcpSocket socket, const net::ip::tcp::endpoint& peer, workerState& worker);
    ~clientConnection();
    clientConnection(const clientConnection&) = delete;
    clientConnection& operator=(const clientConnection&) = delete;

    // Reads and parses the next request head.
    task<requestRead> readRequest();
    // Calls `handler` with an errorCode when the client has sent something or
    // closed. Takes a handler rather than being awaited: the server's task ends
    // while the connection waits, so an idle connection holds no buffer, parser
    // or coroutine frame, little more than its socket (bench/idle.sh).
    template <class Handler>
    void waitForRequest(Handler&& handler) {
        socket_.async_wait(net::socket_base::wait_read, std::forward<Handler>(handler));
    }
    // The status a refused request is answered with (400, 431 or 501); 0 when the
    // last readRequest() refused nothing.
    unsigned refusedStatus() const { return refusedStatus_; }

    // The exchange, from a successful readRequest() (or a refused one, for the
    // refusal's answer) until it is finished.
    const incomingRequest& request() const {
        assert(inExchange());
        return exchange_->request;
    }
    requestBodyReader& body() {
        assert(inExchange());
        return body_;
    }
    responseWriter& response() {
        assert(inExchange());
        return response_;
    }
    // The connection closes after this exchange.
    void closeAfterResponse() {
        assert(inExchange());
        exchange_->closeAfter = true;
    }
    // Room for the request's head as it goes upstream, kept with the exchange so
    // that a retry can send it again and the next request finds the room.
    std::string& upstreamHead() {
        assert(inExchange());
        return exchange_->upstreamHead;
    }
    executorType executor() { return socket_.get_executor(); }
    // What the exchange shows of itself, for the record of recent exchanges;
    // after a hijack too, until the exchange state is given back.
    exchangeCapture& capture() {
        assert(exchange_);
        return exchange_->capture;
    }
    const std::string& remoteAddr() const { return remoteAddr_; }

    // Watches the client while the handler waits on something else, until the
    // returned guard goes: when the client closes or fails, `abortTarget` is closed
    // (so every wait on it ends at once), the guard reports it and the connection
    // closes after the exchange. Bytes the client sends meanwhile (a pipelined
    // request) stay unread for the next readRequest, and watching stops there. Only
    // once the request body is read.
    watchGuard watchClient(tcpSocket& abortTarget);
    // The same for a wait on a timer, which is cancelled when the client goes.
    watchGuard watchClient(steadyTimer& abortTimer);
    // The address the client connected to: the listener's.
    net::ip::tcp::endpoint localEndpoint() const {
        errorCode ignored;
        return socket_.local_endpoint(ignored);
    }

    // Ends the exchange after the handler returned, when nothing is left to do:
    // true, and the connection is ready for the next request. False when
    // finishExchange() must do the rest, or say the connection closes.
    bool finishWithoutWaiting();
    // Ends the exchange after the handler returned: an empty response if it wrote
    // none, the leftover body drained; true when the connection can take another
    // request.
    task<bool> finishExchange();
    void close();

    // Takes the connection over: the socket and the bytes already read past the
    // request head. Nothing when a response has begun. The server no longer
    // touches the connection afterwards.
    struct hijacked {
        tcpSocket socket;
        std::string buffered;
    };
    std::optional<hijacked> hijack();
    // After a hijack, once the handler reads the request no more: gives the
    // exchange state (request, fields, parser) back to the worker, so a
    // long-lived tunnel keeps none of it. request() is gone afterwards.
    void giveBackExchangeState();
    bool isHijacked() const { return phase_ == phase::hijacked; }

private:
    enum class phase {
        fresh,      // no request read yet
        serving,    // has read a request, and goes on to the next
        hijacked,   // handed over: the server no longer touches it
    };

    bool inExchange() const { return exchange_ && phase_ != phase::hijacked; }
    // The steps of readRequest(), in order.
    exchangeState& beginExchange();
    bool waitsHoldingState();
    std::optional<requestRead> afterFirstRead(errorCode ec, std::size_t n);
    requestRead sortHead(errorCode ec);
    // Reading or writing failed, or the client left while watched: the
    // connection cannot take another request.
    bool broken() const;

    tcpSocket socket_;
    workerState& worker_;
    std::string remoteAddr_;
    std::unique_ptr<exchangeState> exchange_;  // null while idle between requests
    requestBodyReader body_;
    responseWriter response_;
    unsigned refusedStatus_ = 0;
    phase phase_ = phase::fresh;
};

}  // namespace pellix
