#include "server/http_server.hpp"

#include <sched.h>

#include <thread>
#include <vector>

#include "common/host_port.hpp"
#include "http/plain_text.hpp"
#include "http/worker_state.hpp"
#include "server/dispatch.hpp"
#include "server/server_texts.hpp"

namespace pellix {
namespace {

// One client connection: requests are read and answered one after the other, so
// pipelined requests are answered in order.
task<void> serveConnection(tcpSocket socket, net::ip::tcp::endpoint peer, std::shared_ptr<const proxyServer> handler,
                           workerState& worker) {
    clientConnection c(std::move(socket), peer, worker);
    // A new connection's first request is mostly there by the time it is
    // accepted, so the first read goes ahead without a wait (bench/newconn.sh);
    // between requests of a kept-alive one the wait holds nothing.
    for (bool first = true;; first = false) {
        if (c.idle() && !first) {
            auto [waitErr] = co_await c.waitForRequest();
            if (waitErr) {
                break;
            }
        }
        if (auto ec = co_await c.readRequest()) {
            if (c.refusedStatus() != 0) {
                co_await writeRefusal(c, c.refusedStatus());
            }
            break;
        }
        co_await ServeHTTP(*handler, c, c.request());
        if (c.isHijacked()) {
            co_return;
        }
        if (!c.finishedCleanly()) {
            // (Not folded into one condition: g++ 12 miscompiles co_await in a && operand.)
            bool more = co_await c.finishExchange();
            if (!more) {
                break;
            }
        }
    }
    c.close();
}

bool isTransientAcceptError(const errorCode& ec) {
    return ec == net::error::connection_aborted || ec == net::error::no_descriptors ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory ||
           ec == net::error::connection_reset || ec == net::error::interrupted;
}

}  // namespace

// The contexts and their workers, one of each per thread.
struct serverThreads {
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::vector<std::unique_ptr<workerState>> workers;  // destroyed before their contexts
};

namespace {

task<errorCode> acceptLoop(tcpAcceptor& acceptor, serverThreads& threads, std::shared_ptr<const proxyServer> handler) {
    std::size_t next = 0;
    steadyTimer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        auto& ctx = *threads.contexts[next];
        // The peer's address comes with the accept, with no call of its own.
        net::ip::tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(ctx, peer);
        if (ec) {
            if (!isTransientAcceptError(ec)) {
                co_return ec;
            }
            // Out of descriptors and the like: back off and keep serving.
            backoff.expires_after(delay);
            co_await backoff.async_wait();
            delay = std::min(delay * 2, std::chrono::milliseconds(1000));
            continue;
        }
        delay = std::chrono::milliseconds(5);
        net::co_spawn(ctx, serveConnection(tcpSocket(std::move(socket)), peer, handler, *threads.workers[next]),
                      []([[maybe_unused]] std::exception_ptr e) { assert(!e); });
        next = (next + 1) % threads.contexts.size();
    }
}

std::string listenError(std::string_view address, std::string_view op, const errorCode& ec) {
    return std::string(listenErrorPrefix) + std::string(address) + ": " + std::string(op) + ": " + ec.message();
}

}  // namespace

std::size_t usableCpuCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

httpServer::httpServer(std::string listenAddress, std::string host, int port, std::size_t threads,
                       std::shared_ptr<const proxyServer> handler)
    : address_(std::move(listenAddress)),
      host_(std::move(host)),
      port_(port),
      threads_(threads),
      handler_(std::move(handler)) {}

Error httpServer::listenAndServe() {
    running_ = std::make_shared<serverThreads>();
    auto& threads = *running_;
    for (std::size_t i = 0; i < threads_; ++i) {
        threads.contexts.push_back(std::make_unique<net::io_context>(1));
        threads.workers.push_back(std::make_unique<workerState>(threads.contexts.back()->get_executor()));
    }
    auto& contexts = threads.contexts;
    auto& main = *contexts[0];

    errorCode ec;
    tcpResolver resolver(main);
    auto endpoints = resolver.resolve(host_, std::to_string(port_), net::ip::resolver_base::passive, ec);
    if (ec || endpoints.empty()) {
        return Error{listenError(address_, "lookup " + host_, ec)};
    }
    auto endpoint = endpoints.begin()->endpoint();
    tcpAcceptor acceptor(main);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
        return Error{listenError(address_, "socket", ec)};
    }
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
        return Error{listenError(address_, "bind", ec)};
    }
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        return Error{listenError(address_, "listen", ec)};
    }

    // Worker threads run their own context; the calling thread runs the first one,
    // which also accepts. A listener failure ends the process, so the workers are
    // never joined.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& ctx : contexts) {
        guards.push_back(net::make_work_guard(*ctx));
    }
    for (std::size_t i = 1; i < threads_; ++i) {
        std::thread([ctx = contexts[i].get()] { ctx->run(); }).detach();
    }
    errorCode failure;
    net::co_spawn(main, acceptLoop(acceptor, threads, handler_),
                  [&](std::exception_ptr e, errorCode result) {
                      failure = e ? net::error::fault : result;
                      main.stop();
                  });
    main.run();
    return Error{std::string(acceptErrorPrefix) + address_ + ": " + failure.message()};
}

httpServer newHTTPServer(const proxyConfig& config, proxyLogger logger) {
    std::string address = formatHostPort(config.ListenHost, config.ListenPort);
    std::size_t threads = usableCpuCount();
    auto handler = std::make_shared<proxyServer>(proxyServer{config, std::move(logger)});
    return httpServer(address, config.ListenHost, config.ListenPort, threads, std::move(handler));
}

}  // namespace pellix
