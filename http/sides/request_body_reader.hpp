#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "http/loop/net.hpp"
#include "http/relay/pipe_cache.hpp"
#include "http/relay/stream_relay.hpp"
#include "http/sides/exchange_state.hpp"

namespace pellix {

// The request half of a client connection's exchange: the body behind the head.
// It is read piece by piece, passed on untouched to another socket, or drained
// by the connection so the next request can follow; "100 Continue" goes out
// before the first byte is asked for, when the client waits for it. A handler
// reads the body before it answers. Valid from the head's arrival (begin()) to
// the end of the exchange.
class requestBodyReader {
public:
    explicit requestBodyReader(tcpSocket& socket) : socket_(socket) {}
    requestBodyReader(const requestBodyReader&) = delete;
    requestBodyReader& operator=(const requestBodyReader&) = delete;

    // A new request's head has been parsed into `exchange`.
    void begin(exchangeState& exchange) {
        exchange_ = &exchange;
        phase_ = phase::untouched;
    }

    bool chunked() const;
    std::optional<std::uint64_t> length() const;  // from Content-Length
    // True at once for a request framed without a body.
    bool done() const;
    // Some of the body, or the client's permission to send it, was taken: the
    // request can no longer go again as it came.
    bool started() const { return phase_ != phase::untouched; }
    // Reading from the client failed: the connection cannot be trusted again.
    bool failed() const { return phase_ == phase::failed; }

    // Reads the next piece into `buf`; 0 bytes with no error at the body's end.
    task<std::pair<errorCode, std::size_t>> read(net::mutable_buffer buf);
    // How much of a body of known length is still in the socket, when none of it
    // waits in the read buffer: then relayTo() can pass it on untouched. Nothing
    // for a chunked body, a done one, or while buffered bytes remain.
    std::optional<std::uint64_t> unreadLength() const;
    // Passes the rest of the body straight to `to` (see relayStream). The body is
    // done afterwards, unless the relay failed: then the rest stays unread and
    // the connection closes after the exchange.
    task<relayEnd> relayTo(tcpSocket& to, pipeCache& pipes, std::span<char> scratch);
    // Reads off a small unread body, without asking the client for it; false when
    // it is too large to be worth it or reading failed.
    task<bool> drain();

private:
    enum class phase {
        untouched,  // nothing taken yet
        reading,    // pieces go through the parser
        relayed,    // the rest went past the parser, whole
        cutShort,   // a relay stopped part-way; the rest is unread
        failed,     // reading from the client failed
    };

    // Sends "100 Continue" when the client waits for it before its body.
    task<errorCode> start();
    errorCode fail(errorCode ec) {
        if (ec) {
            phase_ = phase::failed;
        }
        return ec;
    }

    tcpSocket& socket_;
    exchangeState* exchange_ = nullptr;
    phase phase_ = phase::untouched;
};

}  // namespace pellix
