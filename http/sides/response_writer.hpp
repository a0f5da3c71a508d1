#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/loop/net.hpp"
#include "http/relay/pipe_cache.hpp"
#include "http/relay/stream_relay.hpp"
#include "http/sides/exchange_state.hpp"
#include "http/wire/date_cache.hpp"
#include "http/wire/response_fields.hpp"
#include "http/wire/response_head.hpp"

namespace pellix {

// The response half of a client connection's exchange: one head, then one way of
// sending the body (whole with the head, in pieces, or relayed untouched from
// another socket). Fields set before the head is written go out with it. The head
// says whether the connection stays open. Valid from the request head's arrival
// (begin()) to the end of the exchange.
class responseWriter {
public:
    responseWriter(tcpSocket& socket, dateCache& date) : socket_(socket), date_(date) {}
    responseWriter(const responseWriter&) = delete;
    responseWriter& operator=(const responseWriter&) = delete;

    // A new exchange, answering the request held in `exchange`.
    void begin(exchangeState& exchange) {
        exchange_ = &exchange;
        phase_ = phase::none;
        chunked_ = false;
    }

    responseFields& header() { return exchange_->fields; }

    // A complete response with Content-Length (unless one was set already).
    //
    // An answer to HEAD never carries content, whatever a handler hands these
    // verbs: its head is the one a GET would get (Content-Length included), the
    // response is complete with it, and the connection goes on with the next
    // request right after the empty line.
    task<errorCode> writeWhole(unsigned status, std::string_view body);
    // A streamed response, its body delimited as formatResponseHead says for
    // `framing`. `first` is sent together with the head. `last` says the body ends
    // with this piece (a chunked body's last chunk then goes in the same write); the
    // response is then complete, as it is at once for a response without a body.
    task<errorCode> writeHead(unsigned status, responseFraming framing, net::const_buffer first = {},
                              bool last = false);
    task<errorCode> writeBody(net::const_buffer piece, bool last = false);
    // An interim (1xx) answer before the head, its fields as parsed: passed on to
    // an HTTP/1.1 client as it is, head only, and left out for an HTTP/1.0
    // client, which must never get one.
    task<errorCode> writeInterim(unsigned status, const parsedFields& fields);
    // True once a head is out whose body goes to the client as it is (not chunked).
    bool passesBodyUnchanged() const { return phase_ == phase::streaming && !chunked_; }
    // Passes the last `length` bytes of such a body straight from `from` (see
    // relayStream), or with no length all until `from` ends, which is then no
    // error; the response is complete when all arrived.
    task<relayEnd> relayBodyFrom(tcpSocket& from, std::optional<std::uint64_t> length, pipeCache& pipes,
                                 std::span<char> scratch);

    bool headWritten() const { return phase_ != phase::none; }
    bool complete() const { return phase_ == phase::complete; }
    // Writing to the client failed: the connection cannot be trusted again.
    bool failed() const { return phase_ == phase::failed; }

private:
    enum class phase {
        none,       // no head yet
        streaming,  // the head is out, the body is not complete
        complete,
        failed,
    };

    // Serialises the head into the exchange's head and settles whether the
    // connection stays open; true when a body follows the head.
    bool prepareHead(unsigned status, responseFraming framing);
    errorCode settle(errorCode ec, bool complete) {
        if (ec) {
            phase_ = phase::failed;
        } else if (complete) {
            phase_ = phase::complete;
        }
        return ec;
    }

    tcpSocket& socket_;
    dateCache& date_;
    exchangeState* exchange_ = nullptr;
    phase phase_ = phase::none;
    bool chunked_ = false;  // the body goes in chunks: set with the head, for its body
};

}  // namespace pellix
