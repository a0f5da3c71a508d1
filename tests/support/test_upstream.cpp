/*
 * Runs a small HTTP server on a thread of its own for tests to talk to. start binds a loopback
 * port, queues acceptLoop and starts the thread; each accepted connection then gets its own
 * coroutine, either the raw handler or serveHTTP. The serving side updates atomic counters and a
 * mutex-guarded request list, and signals changed_ so that the wait methods can check again.
 */
#include "tests/support/test_upstream.hpp"

#include "tests/support/fail_on_exception.hpp"

namespace pellix {

receivedRequest recordOf(const httpRequest& request) {
    receivedRequest r;
    r.Method = std::string(request.method_string());
    r.Target = std::string(request.target());
    r.Version = request.version();
    for (const auto& f : request) {
        // Takes each field as the request holds it, so repeated fields stay separate entries and
        // names keep their spelling.
        r.Fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    r.Body = request.body();
    return r;
}

testUpstream::testUpstream(upstreamHandler handler) : handler_(std::move(handler)) { start(); }

// Leaves handler_ empty; acceptLoop tests rawHandler_ to decide how to serve a connection.
testUpstream::testUpstream(rawUpstreamHandler handler) : rawHandler_(std::move(handler)) { start(); }

// The thread uses the members, so it has to be joined before they are destroyed. It is not
// joinable when start failed. Coroutines still suspended are destroyed with io_; rawHandler_ is
// declared before io_ and so outlives them.
testUpstream::~testUpstream() {
    io_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void testUpstream::start() {
    // Failures here are the test machine's, not the proxy's; they surface as a
    // port of 0 that nothing listens on.
    errorCode ec;
    // Port 0 lets the kernel choose a free port, which is read back below.
    net::ip::tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return;
    }
    // Written before the thread starts and not changed afterwards, so port() needs no lock.
    port_ = acceptor_.local_endpoint().port();
    // Queued before run is called, because run returns at once when the io_context has no work.
    net::co_spawn(io_, acceptLoop(), failOnException);
    thread_ = std::thread([this] { io_.run(); });
}

void testUpstream::notify() {
    // Taking the lock orders the counter change before a waiter's predicate check.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

task<void> testUpstream::acceptLoop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept();
        if (ec) {
            co_return;
        }
        ++connections_;
        notify();
        // Each connection is spawned rather than awaited, so a slow one does not hold up the next
        // accept.
        if (rawHandler_) {
            net::co_spawn(io_, rawHandler_(tcpSocket(std::move(socket))),
                          failOnException);
        } else {
            net::co_spawn(io_, serveHTTP(tcpSocket(std::move(socket))),
                          failOnException);
        }
    }
}

task<void> testUpstream::serveHTTP(tcpSocket socket) {
    // Lives across requests: a read may bring in the start of the next request, which has to stay
    // for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        auto [readErr, n] = co_await http::async_read(socket, buffer, parser);
        if (readErr) {
            break;
        }
        httpRequest request = parser.release();
        {
            // The lock ends with this block, so it is not held while the handler runs or while the
            // coroutine is suspended.
            std::lock_guard lock(mutex_);
            requests_.push_back(recordOf(request));
            changed_.notify_all();
        }
        httpResponse response = handler_(request);
        // prepare_payload sets the length from the actual body. An answer to HEAD that announces 6
        // bytes with an empty body has to skip it, or the 6 would be lost.
        if (response.find(http::field::content_length) == response.end() &&
            response.find(http::field::transfer_encoding) == response.end()) {
            response.prepare_payload();
        }
        if (response.find(http::field::connection) == response.end()) {
            response.keep_alive(request.keep_alive());
        }
        // Counted before the write, so a client holding the answer sees the count.
        ++served_;
        notify();
        auto [writeErr, written] = co_await http::async_write(socket, response);
        // A request with "Connection: close" makes the response say the same, unless the handler
        // set the field, and the connection then ends after this answer.
        if (writeErr || !response.keep_alive()) {
            break;
        }
    }
    errorCode ignored;
    socket.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

std::vector<receivedRequest> testUpstream::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool testUpstream::waitForRequests(std::size_t n, std::chrono::milliseconds deadline) const {
    // wait_for tests the condition before sleeping, so it returns at once if the count is already
    // reached, and it releases the mutex while it waits. At the deadline it returns the
    // condition's last result.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
}

bool testUpstream::waitForConnections(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return connections_.load() >= n; });
}

upstreamHandler answerWith(std::string body) {
    return [body = std::move(body)](const httpRequest& request) {
        httpResponse response{http::status::ok, request.version()};
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        if (request.method() == http::verb::head) {
            // HEAD must describe the body without carrying it. For other methods serveHTTP fills
            // in the length.
            response.content_length(body.size());
        } else {
            response.body() = body;
        }
        return response;
    };
}

}  // namespace pellix
