#include "http/sides/client_connection.hpp"

#include <utility>

#include "http/loop/draining_read.hpp"
#include "http/sides/parse_read.hpp"
#include "http/sides/peer_address.hpp"
#include "http/sides/worker_state.hpp"
#include "http/wire/limits.hpp"

namespace pellix {
namespace {

// How a head that failed to parse is answered; 0 for a client that left between
// requests or part-way through a head, which is not a malformed request.
unsigned refusalStatus(const errorCode& ec, const requestParser& parser) {
    if (parser.refusedStatus() != 0) {
        return parser.refusedStatus();
    }
    if (ec == http::error::header_limit) {
        return 431;
    }
    bool parseError = ec.category() == http::make_error_code(http::error::bad_target).category();
    return parseError && ec != http::error::end_of_stream && ec != http::error::partial_message ? 400 : 0;
}

}  // namespace

clientConnection::clientConnection(tcpSocket socket, const net::ip::tcp::endpoint& peer, workerState& worker)
    : socket_(std::move(socket)),
      worker_(worker),
      remoteAddr_(formatPeerAddress(peer)),
      body_(socket_),
      response_(socket_, worker.date()) {
    // TCP_NODELAY comes from the listener, which accepted sockets inherit it from.
    worker_.memory().opened();
}

clientConnection::~clientConnection() { worker_.memory().closed(); }

// Takes an exchange state, unless the connection kept its own, and readies it
// and both halves of the exchange for a new request.
exchangeState& clientConnection::beginExchange() {
    if (!exchange_) {
        exchange_ = worker_.exchanges().take();
    }
    auto& state = *exchange_;
    state.request.clear();
    refusedStatus_ = 0;
    auto& parser = state.parser.emplace(state.request);
    parser.header_limit(limits::requestHeadLimit);
    parser.body_limit(boost::none);
    state.fields.clear();
    state.closeAfter = false;
    state.capture.begin(worker_.inspectBodyCap());
    body_.begin(state);
    response_.begin(state);
    return state;
}

// Whether the first read of the request waits, listed with the worker's
// exchange states so that a long wait gives the state back. It does not wait
// when enough connections wait so already, nor on a new connection, whose
// request is mostly there by the time it is accepted: it reads then without an
// operation queued and completed through the event loop (bench/newconn.sh).
bool clientConnection::waitsHoldingState() {
    bool fresh = std::exchange(phase_, phase::serving) == phase::fresh;
    if (fresh || !worker_.exchanges().mayPark()) {
        return false;
    }
    watchPeerClose(socket_);  // kept alive: its reads may wait without trying first
    return true;
}

// What the first read came to: nothing when the head is to be parsed.
std::optional<requestRead> clientConnection::afterFirstRead(errorCode ec, std::size_t n) {
    exchange_->buffer.commit(n);
    if (ec == net::error::would_block || ec == net::error::try_again) {
        worker_.exchanges().giveBack(std::move(exchange_));
        return requestRead::wentIdle;
    }
    if (ec) {
        return requestRead::ended;
    }
    return std::nullopt;
}

// A parsed head is served, or refused with its status, or ends the connection.
requestRead clientConnection::sortHead(errorCode ec) {
    auto& state = *exchange_;
    if (ec) {
        refusedStatus_ = refusalStatus(ec, *state.parser);
        state.closeAfter = true;
        return refusedStatus_ != 0 ? requestRead::refused : requestRead::ended;
    }
    state.request.RemoteAddr = remoteAddr_;
    if (state.parser->hostFields() > 1 || !state.parser->targetValid()) {
        refusedStatus_ = 400;
        state.closeAfter = true;
        return requestRead::refused;
    }
    return requestRead::ready;
}

task<requestRead> clientConnection::readRequest() {
    auto& state = beginExchange();
    if (state.buffer.size() == 0) {
        auto room = state.buffer.prepare(readRoom(state.buffer));
        errorCode ec;
        std::size_t n = 0;
        if (waitsHoldingState()) {
            parkedRead parked;
            worker_.exchanges().park(parked, socket_);
            std::tie(ec, n) = co_await socket_.async_read_some(draining(socket_, room));
            worker_.exchanges().unpark(parked);
            if (ec == net::error::operation_aborted && parked.reclaimed) {
                ec = net::error::would_block;  // the state is taken back
            }
        } else {
            n = socket_.read_some(room, ec);  // the socket is in non-blocking mode
        }
        if (auto end = afterFirstRead(ec, n)) {
            co_return *end;
        }
    }
    auto ec = co_await parseFrom(socket_, state.buffer, *state.parser, true,
                                 state.capture.on ? &state.capture.requestHead : nullptr);
    co_return sortHead(ec);
}

watchGuard clientConnection::watchClient(tcpSocket& abortTarget) {
    assert(inExchange());
    if (exchange_->buffer.size() > 0) {
        return watchGuard{};  // the next request is here already: nothing to watch
    }
    return worker_.watches().watch(exchange_->watch, socket_, abortTarget);
}

watchGuard clientConnection::watchClient(steadyTimer& abortTimer) {
    assert(inExchange());
    if (exchange_->buffer.size() > 0) {
        return watchGuard{};
    }
    return worker_.watches().watch(exchange_->watch, socket_, abortTimer);
}

bool clientConnection::broken() const {
    return body_.failed() || response_.failed() || (exchange_->watch && exchange_->watch->gone);
}

bool clientConnection::finishWithoutWaiting() {
    if (isHijacked() || broken() || !response_.complete() || exchange_->closeAfter || !body_.done()) {
        return false;
    }
    exchangeStates::tidy(*exchange_);
    return true;
}

task<bool> clientConnection::finishExchange() {
    if (isHijacked() || broken()) {
        co_return false;
    }
    if (!response_.headWritten()) {
        if (co_await response_.writeWhole(200, {})) {
            co_return false;
        }
    }
    if (!response_.complete() || exchange_->closeAfter) {
        co_return false;
    }
    if (!body_.done()) {
        // (Not folded into one condition: g++ 12 miscompiles co_await in a && operand.)
        bool drained = co_await body_.drain();
        if (!drained) {
            co_return false;
        }
    }
    exchangeStates::tidy(*exchange_);
    co_return true;
}

std::optional<clientConnection::hijacked> clientConnection::hijack() {
    if (response_.headWritten() || isHijacked()) {
        return std::nullopt;
    }
    phase_ = phase::hijacked;
    auto data = exchange_->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    exchange_->buffer = beast::flat_buffer{};  // the tunnel lives long; keep nothing of ours
    return hijacked{std::move(socket_), std::move(buffered)};
}

void clientConnection::giveBackExchangeState() {
    if (isHijacked() && exchange_) {
        worker_.exchanges().giveBack(std::move(exchange_));
    }
}

void clientConnection::close() {
    // The lines of this connection's requests are out before its client sees
    // the close, when another thread could serve the client's next connection.
    worker_.flushBeforeClose();
    errorCode ignored;
    socket_.close(ignored);  // the last close of a descriptor sends the FIN
    if (exchange_) {
        exchange_->buffer.clear();  // unread bytes of a connection that is gone
        worker_.exchanges().giveBack(std::move(exchange_));
    }
}

}  // namespace pellix
