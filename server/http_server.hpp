#pragma once
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/proxy_server.hpp"

namespace pellix {

// The HTTP/1.x server: one io_context per CPU the process may run on, each run by
// its own thread; accepted connections are handed out round-robin, and a
// connection, its tunnel and its upstream pool stay on one thread, lock-free.
class httpServer {
public:
    httpServer(std::string listenAddress, std::string host, int port, std::size_t threads,
               std::shared_ptr<const proxyServer> handler);
    const std::string& address() const { return address_; }
    // Opens the listener and serves; returns only when the listener fails, with
    // the error's text.
    Error listenAndServe();

private:
    std::string address_;
    std::string host_;
    int port_;
    std::size_t threads_;
    std::shared_ptr<const proxyServer> handler_;
};

// The number of CPUs in the process's affinity mask (at least 1).
std::size_t usableCpuCount();

// The proxy handler with its new transport, for `threads` worker threads.
std::shared_ptr<proxyServer> newProxyHandler(const proxyConfig& config, proxyLogger logger, std::size_t threads);

// The assembled server, not yet listening, on formatHostPort(ListenHost, ListenPort).
httpServer newHTTPServer(const proxyConfig& config, proxyLogger logger);

}  // namespace pellix
