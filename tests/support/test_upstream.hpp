#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/loop/net.hpp"
#include "tests/support/http_client.hpp"

namespace pellix {

// A request as the upstream received it, header fields in arrival order.
struct receivedRequest {
    std::string Method;
    std::string Target;
    unsigned Version = 11;  // 10 or 11
    std::vector<std::pair<std::string, std::string>> Fields;
    std::string Body;
};

// `request` as an upstream records it: the fields in the order the request holds
// them, the body included.
receivedRequest recordOf(const httpRequest& request);

// Answers one parsed request. Runs on the upstream's thread; while it runs, the
// upstream serves nothing else. Content-Length is filled in unless the response
// sets Content-Length or Transfer-Encoding itself, and Connection follows the
// request unless the response sets it.
using upstreamHandler = std::function<httpResponse(const httpRequest&)>;

// Serves one accepted connection byte by byte, for upstreams that misbehave
// (close mid-body, answer slowly, speak no HTTP). Called on the upstream's thread
// for each connection; the returned coroutine owns the socket. The std::function
// lives as long as the upstream, so a coroutine lambda's captures stay valid
// until the upstream is destroyed.
using rawUpstreamHandler = std::function<task<void>(tcpSocket)>;

// A real HTTP/1.1 upstream on 127.0.0.1 and a port the kernel chose, served by
// Beast on a thread of its own, with keep-alive. It counts connections and
// requests and records every request it parsed. The destructor stops the thread
// and closes every connection. Accessors are safe from any thread.
class testUpstream {
public:
    explicit testUpstream(upstreamHandler handler);
    explicit testUpstream(rawUpstreamHandler handler);
    ~testUpstream();
    testUpstream(const testUpstream&) = delete;
    testUpstream& operator=(const testUpstream&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

    std::size_t connectionsAccepted() const { return connections_.load(); }
    std::size_t requestsServed() const { return served_.load(); }
    // Every request parsed so far (HTTP upstreams only), in arrival order.
    std::vector<receivedRequest> requests() const;
    // Wait until at least n requests were parsed / n connections were accepted;
    // false when the deadline passes first.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds deadline = 5s) const;
    bool waitForConnections(std::size_t n, std::chrono::milliseconds deadline = 5s) const;

private:
    void start();
    task<void> acceptLoop();
    task<void> serveHTTP(tcpSocket socket);
    void notify();

    upstreamHandler handler_;
    rawUpstreamHandler rawHandler_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    net::io_context io_{1};
    tcpAcceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> served_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<receivedRequest> requests_;
};

// A handler that answers every request with status 200 and `body` as text/plain.
upstreamHandler answerWith(std::string body);

}  // namespace pellix
