#pragma once
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/loop/net.hpp"
#include "http/loop/sending.hpp"
#include "http/loop/waiting_list.hpp"
#include "http/relay/pipe_cache.hpp"
#include "http/sides/request_body_reader.hpp"
#include "http/sides/response_writer.hpp"
#include "http/wire/parsed_fields.hpp"
#include "inspect/exchange_capture.hpp"

namespace pellix {

class upstreamConnection;

// A pooled connection's watch while it sits idle. Shared with the waiting peek,
// whose handler may run after the connection was taken again or is gone. Listed
// (waitingEntry) while it waits to be armed.
struct idleWatch : waitingEntry {
    upstreamConnection* conn = nullptr;
    bool watching = false;  // the connection is in the pool
    bool armed = false;     // the peek was started for this stay in the pool
    bool peeking = false;   // the peek's handler has not run yet: not free for the next stay
    char byte = 0;
};

// Where an exchange's bytes pass through on their way: a buffer for the body
// pieces that are parsed (and for copying when no pipe can be had), and the
// thread's pipes for those that pass untouched.
// With a capture, what passes through the buffer is also noted there, and what
// passes untouched is counted.
struct relayRoom {
    std::span<char> buffer;
    pipeCache& pipes;
    exchangeCapture* capture = nullptr;  // null unless the exchange is recorded
};

// How sending a request ended. A failing client is told apart from a failing
// upstream.
struct sendOutcome {
    errorCode error;
    bool clientFailed = false;
};

// What relaying an answer got to.
struct relayProgress {
    bool headRelayed = false;
    unsigned status = 0;
    bool reusable = false;  // the connection may serve another request
    bool clientFailed = false;  // before the head, writing an interim answer to the client failed
    errorCode error;
};

// One connection to an upstream: its socket and the bytes read from it but not
// yet parsed. It sends a request (head and body) and relays the answer to a
// client's response writer; its idle pool keeps it between requests.
class upstreamConnection {
public:
    explicit upstreamConnection(executorType ex) : socket_(std::move(ex)) {}
    upstreamConnection(const upstreamConnection&) = delete;
    upstreamConnection& operator=(const upstreamConnection&) = delete;

    // Came from the idle pool, where the upstream may have closed it unseen.
    bool reused() const { return reused_; }

    // Sends `head` alone, for a request without a body: what the socket takes
    // at once leaves here, with no coroutine of its own (bench/compare.sh, CPU
    // per request); the rest, if any (rare: it is small), is the caller's to await.
    sending<net::const_buffer> sendHead(std::string_view head) { return {socket_, net::buffer(head)}; }
    // Sends `head`, then the client's body as it arrives (in chunks when
    // `chunked`); the head leaves together with the first piece.
    task<sendOutcome> sendRequest(std::string_view head, requestBodyReader& body, bool chunked, relayRoom room);
    // Reads the answer and relays it to `out`: head with the upstream's code and
    // fields, then the body in pieces as it arrives (or untouched, where it
    // can). Interim answers go before it as the writer passes them on, except
    // 100 Continue, which is skipped.
    task<relayProgress> relayResponse(responseWriter& out, bool headRequest, relayRoom room);

    // The socket, for a wait on it to be ended from outside (closing it).
    tcpSocket& socket() { return socket_; }
    // Takes the connection over, with what it read ahead: for a tunnel.
    struct handedOver {
        tcpSocket socket;
        std::string readAhead;
    };
    handedOver handOver();

    // Opens a connection to host:port (a name is resolved first). The error text
    // reads like "dial tcp 127.0.0.1:3000: connect: Connection refused".
    static task<Result<std::unique_ptr<upstreamConnection>>> dial(executorType ex, std::string_view host, int port,
                                                                 std::string_view address);

private:
    friend class upstreamPool;  // keeps it between requests, and watches it meanwhile

    tcpSocket socket_;
    beast::flat_buffer buffer_;
    parsedFields fields_;  // of the last response head read
    bool reused_ = false;
    std::shared_ptr<idleWatch> watch_;  // the last time it was pooled
    std::chrono::steady_clock::time_point pooledAt_;
};

}  // namespace pellix
