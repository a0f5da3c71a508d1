#include "http/client_connection.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "common/header_fields.hpp"
#include "common/host_port.hpp"
#include "common/text.hpp"
#include "http/chunked_piece.hpp"
#include "http/parse_read.hpp"

namespace pellix {
namespace {

constexpr std::size_t headLimit = 1 << 20;        // request head, as mainstream servers allow
constexpr std::size_t drainLimit = 256 * 1024;    // unread body read off before keep-alive
constexpr std::size_t bodyReadSize = 64 * 1024;   // room for one read of a request body
constexpr std::size_t idleBufferSize = 16 * 1024; // kept between requests at most
constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date field value, formatted once per second per thread.
std::string_view httpDate() {
    thread_local std::time_t last = 0;
    thread_local char text[32];
    std::time_t now = std::time(nullptr);
    if (now != last) {
        last = now;
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return text;
}

// "HTTP/1.1 <code> <reason>" CR LF: the standard reason phrase of a known code,
// "status code <code>" for any other.
std::string statusLine(unsigned status) {
    std::string line = "HTTP/1.1 " + std::to_string(status) + ' ';
    if (auto known = http::int_to_status(status); known != http::status::unknown) {
        line += http::obsolete_reason(known);
    } else {
        line += "status code " + std::to_string(status);
    }
    return line + "\r\n";
}

// The status lines of the codes below 600, made once during static initialisation
// and only read afterwards.
const std::vector<std::string> statusLines = [] {
    std::vector<std::string> lines(600);
    for (unsigned status = 0; status < lines.size(); ++status) {
        lines[status] = statusLine(status);
    }
    return lines;
}();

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

std::string remoteAddress(const tcpSocket& socket) {
    errorCode ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    return formatHostPort(ep.address().to_string(), ep.port());
}

}  // namespace

clientConnection::clientConnection(tcpSocket socket, std::size_t worker)
    : socket_(std::move(socket)), worker_(worker), remoteAddr_(remoteAddress(socket_)) {
    errorCode ignored;
    socket_.set_option(net::ip::tcp::no_delay(true), ignored);
}

task<errorCode> clientConnection::readRequest() {
    request_.clear();
    refusedStatus_ = 0;
    parser_.emplace(request_);
    parser_->header_limit(headLimit);
    parser_->body_limit(boost::none);
    fields_.clear();
    bodyStarted_ = headWritten_ = responseDone_ = chunked_ = closeDelimited_ = closeAfter_ = false;

    auto ec = co_await parseFrom(socket_, buffer_, *parser_, true);
    if (ec) {
        refusedStatus_ = refusalStatus(ec, *parser_);
        co_return ec;
    }
    request_.RemoteAddr = remoteAddr_;
    if (parser_->hostFields() > 1 || !parser_->targetValid()) {
        refusedStatus_ = 400;
        co_return http::error::bad_target;
    }
    closeAfter_ = parser_->framingSuspect();
    if (request_.Host.empty()) {
        request_.Host = parser_->hostField();
    }
    co_return errorCode{};
}

bool clientConnection::hasBody() const { return !parser_->is_done(); }
bool clientConnection::bodyChunked() const { return parser_->chunked(); }
bool clientConnection::bodyDone() const { return parser_->is_done(); }

std::optional<std::uint64_t> clientConnection::bodyLength() const {
    if (auto n = parser_->content_length()) {
        return *n;
    }
    return std::nullopt;
}

task<std::pair<errorCode, std::size_t>> clientConnection::readBody(net::mutable_buffer buf) {
    if (!bodyStarted_) {
        bodyStarted_ = true;
        if (!headWritten_ && request_.ProtoMinor >= 1 && !parser_->is_done() &&
            equalsIgnoreAsciiCase(request_.Header.get("Expect"), "100-continue")) {
            auto [ec, n] = co_await net::async_write(socket_, net::buffer(continueLine));
            if (noteFailure(ec)) {
                co_return std::pair{ec, std::size_t{0}};
            }
        }
    }
    // Beast reads no more than the buffer's free room at a time.
    if (!parser_->is_done() && buffer_.capacity() - buffer_.size() < bodyReadSize) {
        buffer_.reserve(buffer_.size() + bodyReadSize);
    }
    while (!parser_->is_done()) {
        parser_->bodyTarget(static_cast<char*>(buf.data()), buf.size());
        auto ec = co_await parseFrom(socket_, buffer_, *parser_, false);
        std::size_t got = buf.size() - parser_->room();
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

void clientConnection::prepareHead(unsigned status) {
    if (refusedStatus_ != 0 || !parser_->is_header_done() || !parser_->keep_alive()) {
        closeAfter_ = true;
    }
    head_.clear();
    head_.reserve(fields_.lines().size() + 128);
    if (status < statusLines.size()) {
        head_ += statusLines[status];
    } else {
        head_ += statusLine(status);
    }
    head_ += fields_.lines();
    if (!fields_.has(knownField::date)) {
        appendFieldLine(head_, "Date", httpDate());
    }
    if (auto connection = fields_.find(knownField::connection)) {
        if (http::token_list{*connection}.exists("close")) {
            closeAfter_ = true;  // honoured on this hop as well as passed on
        }
    } else if (closeAfter_ && request_.ProtoMinor >= 1) {
        appendFieldLine(head_, "Connection", "close");
    } else if (!closeAfter_ && request_.ProtoMinor == 0) {
        appendFieldLine(head_, "Connection", "keep-alive");
    }
    head_ += "\r\n";
    headWritten_ = true;
}

task<errorCode> clientConnection::writeResponse(unsigned status, std::string_view body, bool sendBody) {
    if (!fields_.has(knownField::contentLength)) {
        fields_.add("Content-Length", std::to_string(body.size()));
    }
    responseDone_ = true;
    prepareHead(status);
    std::array<net::const_buffer, 2> out{net::buffer(head_), sendBody ? net::buffer(body) : net::const_buffer{}};
    auto [ec, n] = co_await net::async_write(socket_, out);
    co_return noteFailure(ec);
}

task<errorCode> clientConnection::writeHead(unsigned status, bool noBody, bool lengthKnown,
                                            net::const_buffer first, bool last) {
    if (noBody) {
        last = true;
    } else if (!lengthKnown) {
        if (request_.ProtoMinor >= 1) {
            chunked_ = true;
            fields_.set("Transfer-Encoding", "chunked");
        } else {
            closeDelimited_ = true;
            closeAfter_ = true;
        }
    }
    prepareHead(status);
    chunkedPiece out(head_, noBody ? net::const_buffer{} : first, chunked_, last);
    auto [ec, n] = co_await net::async_write(socket_, out.buffers());
    responseDone_ = last && !ec;
    co_return noteFailure(ec);
}

task<errorCode> clientConnection::writeBody(net::const_buffer piece, bool last) {
    if (piece.size() > 0 || (last && chunked_)) {
        chunkedPiece out({}, piece, chunked_, last);
        auto [ec, n] = co_await net::async_write(socket_, out.buffers());
        if (noteFailure(ec)) {
            co_return ec;
        }
    }
    responseDone_ = last;
    co_return errorCode{};
}

struct clientConnection::watchGuard::state : std::enable_shared_from_this<state> {
    clientConnection* conn = nullptr;
    tcpSocket* abortTarget = nullptr;
    bool active = true;
    bool armed = false;
    bool gone = false;
    char peek = 0;
    // Waiting to be armed: a place in this thread's list.
    std::uint64_t since = 0;
    state* prev = nullptr;
    state* next = nullptr;
    bool listed = false;
};

using watchState = clientConnection::watchGuard::state;

// Exchanges of this thread whose watch is not armed yet. Most exchanges end
// within a millisecond, long before their client could matter, so the watch (a
// waiting peek, one system call) is armed only for those still running at the
// next tick, within `watchDelay`.
class watchArming {
public:
    static constexpr auto watchDelay = std::chrono::milliseconds(100);

    static watchArming& forThisThread() {
        // Never destroyed: the server's threads serve until the process ends.
        thread_local auto* self = new watchArming;
        return *self;
    }

    void add(watchState& s, const executorType& ex) {
        s.since = ticks_;
        s.prev = tail_;
        s.next = nullptr;
        (tail_ ? tail_->next : head_) = &s;
        tail_ = &s;
        s.listed = true;
        if (!timer_) {
            timer_.emplace(ex);
        }
        if (!running_) {
            running_ = true;
            schedule();
        }
    }

    void remove(watchState& s) {
        if (!s.listed) {
            return;
        }
        (s.prev ? s.prev->next : head_) = s.next;
        (s.next ? s.next->prev : tail_) = s.prev;
        s.listed = false;
    }

private:
    void schedule() {
        timer_->expires_after(watchDelay);
        timer_->async_wait([this](errorCode) { tick(); });
    }

    void tick() {
        ++ticks_;
        // The list is in the order of arrival: the oldest come first.
        while (head_ && head_->since < ticks_) {
            auto s = head_->shared_from_this();
            remove(*s);
            arm(s);
        }
        running_ = head_ != nullptr;
        if (running_) {
            schedule();
        }
    }

    static void arm(const std::shared_ptr<watchState>& s);

    std::optional<steadyTimer> timer_;
    bool running_ = false;
    std::uint64_t ticks_ = 0;
    watchState* head_ = nullptr;
    watchState* tail_ = nullptr;
};

// A one-byte peek that waits: it completes at once when the client has closed or
// sent more already (readiness is reported on a change only, so a bare wait could
// miss what came earlier), and otherwise when either happens.
void clientConnection::armWatch(std::shared_ptr<watchGuard::state> s) {
    s->armed = true;
    auto& socket = s->conn->socket_;
    socket.async_receive(net::buffer(&s->peek, 1), net::socket_base::message_peek,
                         [s](errorCode ec, std::size_t n) {
                             if (!s->active || ec == net::error::operation_aborted || (!ec && n > 0)) {
                                 return;  // over, or a pipelined request: it stays unread
                             }
                             s->gone = true;
                             s->conn->broken_ = true;
                             errorCode ignored;
                             s->abortTarget->close(ignored);
                         });
}

void watchArming::arm(const std::shared_ptr<watchState>& s) { clientConnection::armWatch(s); }

clientConnection::watchGuard clientConnection::watchClient(tcpSocket& abortTarget) {
    if (buffer_.size() > 0) {
        return watchGuard{};  // the next request is here already: nothing to watch
    }
    // The last watch's state is taken again unless a cancelled peek still holds it.
    if (!watch_ || watch_.use_count() > 1) {
        watch_ = std::make_shared<watchGuard::state>();
    }
    auto& s = *watch_;
    s.conn = this;
    s.abortTarget = &abortTarget;
    s.active = true;
    s.armed = false;
    s.gone = false;
    watchArming::forThisThread().add(s, socket_.get_executor());
    return watchGuard{watch_};
}

clientConnection::watchGuard::~watchGuard() {
    if (!state_) {
        return;
    }
    watchArming::forThisThread().remove(*state_);
    // A cancelled peek still runs its handler later; it finds the state inactive
    // and touches nothing else.
    if (state_->active) {
        state_->active = false;
        if (state_->armed) {
            errorCode ignored;
            state_->conn->socket_.cancel(ignored);
        }
    }
}

bool clientConnection::watchGuard::clientGone() const { return state_ && state_->gone; }

bool clientConnection::finishedCleanly() {
    if (broken_ || hijacked_ || !headWritten_ || !responseDone_ || closeAfter_ || !parser_->is_done()) {
        return false;
    }
    keepBufferSmall();
    return true;
}

void clientConnection::keepBufferSmall() {
    if (buffer_.size() == 0 && buffer_.capacity() > idleBufferSize) {
        buffer_.shrink_to_fit();  // an idle connection keeps no upload-sized buffer
    }
}

task<bool> clientConnection::finishExchange() {
    if (broken_ || hijacked_) {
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
    if (!parser_->is_done()) {
        // (Not folded into one condition: g++ 12 miscompiles co_await in a && operand.)
        bool drained = co_await drainBody();
        if (!drained) {
            co_return false;
        }
    }
    keepBufferSmall();
    co_return true;
}

// Reads off a small unread body so the next request can follow; a large one is not
// worth it and the connection closes instead.
task<bool> clientConnection::drainBody() {
    std::size_t drained = 0;
    auto scratch = std::make_unique<std::array<char, 16 * 1024>>();
    bodyStarted_ = true;  // no 100 Continue for a body nobody wants
    while (!parser_->is_done()) {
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
    auto data = buffer_.data();
    std::string buffered(static_cast<const char*>(data.data()), data.size());
    buffer_ = beast::flat_buffer{};  // the tunnel lives long; keep nothing of ours
    return hijacked{std::move(socket_), std::move(buffered)};
}

void clientConnection::close() {
    errorCode ignored;
    socket_.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

}  // namespace pellix
