#pragma once
#include <memory>
#include <string>

#include "common/result.hpp"
#include "config/proxy_config.hpp"
#include "http/sides/proxy_server.hpp"

namespace pellix {

// The HTTP/1.x server: `threads` io_contexts (proxyConfig::Workers), each run by
// its own thread with its own workerState; accepted connections are handed out
// round-robin, and a connection, its tunnel and its upstream pool stay on one
// thread, lock-free.
struct serverThreads;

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
    // The threads' contexts and workers: they serve until the process ends, so
    // they are never destroyed while a thread runs.
    std::shared_ptr<serverThreads> running_;
};

// The number of CPUs in the process's affinity mask (at least 1).
std::size_t usableCpuCount();

// The assembled server, not yet listening, on formatHostPort(ListenHost, ListenPort).
httpServer newHTTPServer(const proxyConfig& config, proxyLogger logger);

}  // namespace pellix
