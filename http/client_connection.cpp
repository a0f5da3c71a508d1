#include "http/client_connection.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/text.hpp"
#include "http/chunked_piece.hpp"
#include "http/draining_read.hpp"
#include "http/http_texts.hpp"
#include "http/parse_read.hpp"
#include "http/peer_address.hpp"
#include "http/send_now.hpp"
#include "logging/line_batch.hpp"

namespace pellix {
namespace {

constexpr std::size_t headLimit = 1 << 20;        // request head, as mainstream servers allow
constexpr std::size_t drainLimit = 256 * 1024;    // unread body read off before keep-alive
constexpr std::size_t bodyReadSize = 64 * 1024;   // room for one read of a request body
// A first piece up to this size goes out in the head's own buffer: one buffer is
// one send(), several are a sendmsg() with a vector for the kernel to copy in
// (bench/compare.sh, CPU per request).
constexpr std::size_t joinedPieceLimit = 1024;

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
    : socket_(std::move(socket)), worker_(worker), remoteAddr_(formatPeerAddress(peer)) {
    // TCP_NODELAY comes from the listener, which accepted sockets inherit it from.
    worker_.memory().opened();
}

clientConnection::~clientConnection() { worker_.memory().closed(); }

task<errorCode> clientConnection::readRequest() {
    if (!x_) {
        x_ = worker_.exchanges().take();
    }
    auto& x = *x_;
    x.request.clear();
    refusedStatus_ = 0;
    auto& parser = x.parser.emplace(x.request);
    parser.header_limit(headLimit);
    parser.body_limit(boost::none);
    x.fields.clear();
    bodyStarted_ = bodyRelayed_ = headWritten_ = responseDone_ = chunked_ = closeAfter_ = false;

    if (x.buffer.size() == 0) {
        // The wait for the next request, listed so that a long one gives the state
        // back; or a read that does not wait, with enough connections waiting so,
        // and on a new connection, whose request is mostly there by the time it
        // is accepted: read then without an operation queued and completed
        // through the event loop (bench/newconn.sh).
        auto& exchanges = worker_.exchanges();
        auto room = x.buffer.prepare(beast::read_size(x.buffer, 65536));
        errorCode ec;
        std::size_t n = 0;
        bool fresh = std::exchange(fresh_, false);
        if (!fresh && exchanges.mayPark()) {
            watchPeerClose(socket_);  // kept alive: its reads may wait without trying first
            parkedRead parked;
            exchanges.park(parked, socket_);
            std::tie(ec, n) = co_await socket_.async_read_some(draining(socket_, room));
            exchanges.unpark(parked);
            if (ec == net::error::operation_aborted && parked.reclaimed) {
                ec = net::error::would_block;
            }
        } else {
            n = socket_.read_some(room, ec);  // the socket is in non-blocking mode
        }
        x.buffer.commit(n);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            exchanges.giveBack(std::move(x_));
            co_return idleError;
        }
        if (ec) {
            co_return ec == net::error::eof ? errorCode(http::error::end_of_stream) : ec;
        }
    }
    auto ec = co_await parseFrom(socket_, x.buffer, parser, true);
    if (ec) {
        refusedStatus_ = refusalStatus(ec, parser);
        co_return ec;
    }
    x.request.RemoteAddr = remoteAddr_;
    if (parser.hostFields() > 1 || !parser.targetValid()) {
        refusedStatus_ = 400;
        co_return http::error::bad_target;
    }
    closeAfter_ = parser.framingSuspect();
    co_return errorCode{};
}

bool clientConnection::bodyChunked() const { return x_->parser->chunked(); }
bool clientConnection::bodyDone() const { return bodyRelayed_ || x_->parser->is_done(); }

std::optional<std::uint64_t> clientConnection::bodyLength() const {
    if (auto n = x_->parser->content_length()) {
        return *n;
    }
    return std::nullopt;
}

task<errorCode> clientConnection::startBody() {
    if (bodyStarted_) {
        co_return errorCode{};
    }
    bodyStarted_ = true;
    if (!headWritten_ && x_->request.ProtoMinor >= 1 && !x_->parser->is_done() &&
        equalsIgnoreAsciiCase(x_->request.Header.get("Expect"), "100-continue")) {
        auto [ec, n] = co_await net::async_write(socket_, net::buffer(continueLine));
        co_return noteFailure(ec);
    }
    co_return errorCode{};
}

task<std::pair<errorCode, std::size_t>> clientConnection::readBody(net::mutable_buffer buf) {
    auto& x = *x_;
    auto& parser = *x.parser;
    if (auto ec = co_await startBody()) {
        co_return std::pair{ec, std::size_t{0}};
    }
    // Beast reads no more than the buffer's free room at a time.
    if (!parser.is_done() && x.buffer.capacity() - x.buffer.size() < bodyReadSize) {
        x.buffer.reserve(x.buffer.size() + bodyReadSize);
    }
    while (!parser.is_done()) {
        parser.bodyTarget(static_cast<char*>(buf.data()), buf.size());
        auto ec = co_await parseFrom(socket_, x.buffer, parser, false);
        std::size_t got = buf.size() - parser.room();
        if (ec == http::error::need_buffer) {
            ec = {};
        }
        if (noteFailure(ec)) {
            co_return std::pair{ec, got};
        }
        if (got > 0) {
            co_return std::pair{errorCode{}, got};
        }
    }
    co_return std::pair{errorCode{}, std::size_t{0}};
}

std::optional<std::uint64_t> clientConnection::unreadBodyLength() const {
    if (bodyDone() || x_->parser->chunked() || x_->buffer.size() > 0) {
        return std::nullopt;
    }
    if (auto left = x_->parser->content_length_remaining()) {
        return *left;
    }
    return std::nullopt;
}

task<relayEnd> clientConnection::relayBodyTo(tcpSocket& to) {
    auto length = unreadBodyLength();
    if (!length) {
        co_return relayEnd{};
    }
    if (auto ec = co_await startBody()) {
        co_return relayEnd{.readError = ec};
    }
    auto end = co_await relayStream(to, socket_, *length, worker_);
    noteFailure(end.readError);
    bodyRelayed_ = !end.readError && !end.writeError;
    // A body cut off upstream leaves its rest unread here: nothing can follow it.
    closeAfter_ = closeAfter_ || !bodyRelayed_;
    co_return end;
}

void clientConnection::prepareHead(unsigned status, responseFraming framing) {
    auto& x = *x_;
    bool keepAlive = !closeAfter_ && refusedStatus_ == 0 && x.parser->is_header_done() && x.parser->keep_alive();
    if (x.fields.has(knownField::transferEncoding)) {
        x.fields.erase(http::field::transfer_encoding);  // the body's framing is this hop's
    }
    auto shape = formatResponseHead(x.head, {.status = status,
                                            .fields = &x.fields,
                                            .framing = framing,
                                            .requestMinor = x.request.ProtoMinor,
                                            .keepAlive = keepAlive,
                                            .date = worker_.date().now()});
    chunked_ = shape.body == bodyDelimiter::chunked;
    closeAfter_ = !shape.keepAlive;
    headWritten_ = true;
}

task<errorCode> clientConnection::writeResponse(unsigned status, std::string_view body, bool sendBody) {
    if (!x_->fields.has(knownField::contentLength)) {
        x_->fields.add("Content-Length", std::to_string(body.size()));
    }
    responseDone_ = true;
    prepareHead(status, {.lengthKnown = true});
    std::array<net::const_buffer, 2> out{net::buffer(x_->head), sendBody ? net::buffer(body) : net::const_buffer{}};
    errorCode ec;
    std::size_t sent = sendNow(socket_, out, ec);
    if (!ec && sent < net::buffer_size(out)) {
        ec = co_await sendRest(socket_, out, sent);
    }
    co_return noteFailure(ec);
}

task<errorCode> clientConnection::writeHead(unsigned status, responseFraming framing, net::const_buffer first,
                                            bool last) {
    last = last || framing.noBody;
    prepareHead(status, framing);
    chunkedPiece out(x_->head, framing.noBody ? net::const_buffer{} : first, chunked_, last);
    errorCode ec;
    if (auto& head = x_->head; net::buffer_size(out.buffers()) - head.size() <= joinedPieceLimit) {
        for (const auto& piece : std::span(out.buffers()).subspan(1)) {
            head.append(static_cast<const char*>(piece.data()), piece.size());
        }
        std::size_t sent = sendNow(socket_, net::buffer(head), ec);
        if (!ec && sent < head.size()) {
            ec = co_await sendRest(socket_, net::buffer(head), sent);
        }
    } else {
        std::size_t sent = sendNow(socket_, out.buffers(), ec);
        if (!ec && sent < net::buffer_size(out.buffers())) {
            ec = co_await sendRest(socket_, out.buffers(), sent);
        }
    }
    responseDone_ = last && !ec;
    co_return noteFailure(ec);
}

task<errorCode> clientConnection::writeBody(net::const_buffer piece, bool last) {
    if (piece.size() > 0 || (last && chunked_)) {
        chunkedPiece out({}, piece, chunked_, last);
        errorCode ec;
        std::size_t sent = sendNow(socket_, out.buffers(), ec);
        if (!ec && sent < net::buffer_size(out.buffers())) {
            ec = co_await sendRest(socket_, out.buffers(), sent);
        }
        if (noteFailure(ec)) {
            co_return ec;
        }
    }
    responseDone_ = last;
    co_return errorCode{};
}

task<relayEnd> clientConnection::relayBodyFrom(tcpSocket& from, std::optional<std::uint64_t> length) {
    auto end = co_await relayStream(socket_, from, length, worker_);
    if (!length && end.readError == net::error::eof) {
        end.readError = {};  // how a body without a length ends
    }
    noteFailure(end.writeError);
    responseDone_ = !end.readError && !end.writeError;
    co_return end;
}

watchGuard clientConnection::watchClient(tcpSocket& abortTarget) {
    if (x_->buffer.size() > 0) {
        return watchGuard{};  // the next request is here already: nothing to watch
    }
    return worker_.watches().watch(x_->watch, socket_, abortTarget);
}

bool clientConnection::finishedCleanly() {
    if (hijacked_ || broken() || !headWritten_ || !responseDone_ || closeAfter_ || !bodyDone()) {
        return false;
    }
    exchangeStates::tidy(*x_);
    return true;
}

task<bool> clientConnection::finishExchange() {
    if (hijacked_ || broken()) {
        co_return false;
    }
    if (!headWritten_) {
        if (co_await writeResponse(200, {})) {
            co_return false;
        }
    }
    if (!responseDone_ || closeAfter_) {
        co_return false;
    }
    if (!bodyDone()) {
        // (Not folded into one condition: g++ 12 miscompiles co_await in a && operand.)
        bool drained = co_await drainBody();
        if (!drained) {
            co_return false;
        }
    }
    exchangeStates::tidy(*x_);
    co_return true;
}

// Reads off a small unread body so the next request can follow; a large one is not
// worth it and the connection closes instead.
task<bool> clientConnection::drainBody() {
    std::size_t drained = 0;
    auto scratch = std::make_unique<std::array<char, 16 * 1024>>();
    bodyStarted_ = true;  // no 100 Continue for a body nobody wants
    while (!x_->parser->is_done()) {
        if (drained > drainLimit) {
            co_return false;
        }
        auto [ec, n] = co_await readBody(net::buffer(*scratch));
        if (ec) {
            co_return false;
        }
        drained += n;
    }
    co_return true;
}

std::optional<clientConnection::hijacked> clientConnection::hijack() {
    if (headWritten_ || hijacked_) {
        return std::nullopt;
    }
    hijacked_ = true;
    auto data = x_->buffer.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    x_->buffer = beast::flat_buffer{};  // the tunnel lives long; keep nothing of ours
    return hijacked{std::move(socket_), std::move(buffered)};
}

void clientConnection::releaseAfterHijack() {
    if (hijacked_ && x_) {
        worker_.exchanges().giveBack(std::move(x_));
    }
}

void clientConnection::close() {
    // The lines of this connection's requests are out before its client sees
    // the close, when another thread could serve the client's next connection.
    lineBatch::flushCurrentBeforeOtherThreads();
    errorCode ignored;
    socket_.close(ignored);  // the last close of a descriptor sends the FIN
    if (x_) {
        x_->buffer.clear();  // unread bytes of a connection that is gone
        worker_.exchanges().giveBack(std::move(x_));
    }
}

}  // namespace pellix
