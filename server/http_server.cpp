#include "server/http_server.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <csignal>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "common/host_port.hpp"
#include "http/loop/socket_setup.hpp"
#include "http/sides/plain_text.hpp"
#include "http/sides/worker_state.hpp"
#include "logging/escaped_exception.hpp"
#include "logging/line_batch.hpp"
#include "server/dispatch.hpp"
#include "server/server_texts.hpp"

namespace pellix {
namespace {

task<void> serveConnection(std::unique_ptr<clientConnection> client, std::shared_ptr<const proxyServer> handler,
                           workerState& worker);

// A connection's task that ends with an exception has already closed its sockets
// with its frame; saying so is all that is left, and the process serves on.
void reportEscapedFromConnection(std::exception_ptr e) { reportEscaped(e, "connection"); }

void spawnServe(std::unique_ptr<clientConnection> client, std::shared_ptr<const proxyServer> handler,
                workerState& worker) {
    auto ex = client->executor();
    net::co_spawn(ex, serveConnection(std::move(client), std::move(handler), worker), reportEscapedFromConnection);
}

// One client connection: requests are read and answered one after the other, so
// pipelined requests are answered in order. When nothing of the next request is
// there and the connection holds no exchange state, the task ends and the
// connection waits alone; a new task serves it once the client sends.
task<void> serveConnection(std::unique_ptr<clientConnection> client, std::shared_ptr<const proxyServer> handler,
                           workerState& worker) {
    for (;;) {
        auto read = co_await client->readRequest();
        if (read == requestRead::wentIdle) {
            auto& waiting = *client;
            waiting.waitForRequest(
                [client = std::move(client), handler = std::move(handler), &worker](errorCode waitErr) mutable {
                    if (waitErr) {
                        client->close();
                        return;
                    }
                    spawnServe(std::move(client), std::move(handler), worker);
                });
            co_return;
        }
        if (read == requestRead::refused) {
            co_await writeRefusal(*client, client->refusedStatus());
        }
        if (read != requestRead::ready) {
            break;
        }
        co_await ServeHTTP(*handler, worker, *client, client->request());
        if (client->isHijacked()) {
            co_return;
        }
        if (!client->finishWithoutWaiting()) {
            // (Not folded into one condition: g++ 12 miscompiles co_await in a && operand.)
            bool more = co_await client->finishExchange();
            if (!more) {
                break;
            }
        }
    }
    client->close();
}

// A connection the accept loop handed over: `fd` is registered here, on the
// thread of the worker that serves it.
task<void> startConnection(int fd, net::ip::tcp::endpoint peer, std::shared_ptr<const proxyServer> handler,
                           workerState& worker) {
    tcpSocket socket(co_await net::this_coro::executor);
    if (adoptSocket(socket, peer.protocol(), fd)) {
        co_return;
    }
    co_await serveConnection(std::make_unique<clientConnection>(std::move(socket), peer, worker), std::move(handler),
                             worker);
}

// Runs `ctx` on the calling thread, and writes the log lines its worker holds
// when it ends.
void runWorker(net::io_context& ctx, workerState& worker) {
    ctx.run();
    worker.flushLog();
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

// Accepts with accept4, so a connection's socket is non-blocking and
// close-on-exec from the start (no ioctl or fcntl of its own), and hands the
// descriptor to the next worker in turn, which registers it on its own thread:
// a socket's reactor state is only ever touched by the thread that runs it.
task<errorCode> acceptLoop(tcpAcceptor& acceptor, serverThreads& threads, std::shared_ptr<const proxyServer> handler) {
    std::size_t next = 0;
    steadyTimer backoff(acceptor.get_executor());
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
        // One connection per wake: a wait costs one epoll_ctl, a try that finds
        // none one accept4, and connections mostly come one at a time.
        auto [waitErr] = co_await acceptor.async_wait(net::socket_base::wait_read);
        if (waitErr) {
            co_return waitErr;
        }
        // The peer's address comes with the accept, with no call of its own.
        net::ip::tcp::endpoint peer;
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            errorCode ec(errno, boost::system::system_category());
            if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) {
                continue;  // taken back by the client before it was accepted
            }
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
        peer.resize(length);
        net::co_spawn(*threads.contexts[next], startConnection(fd, peer, handler, *threads.workers[next]),
                      reportEscapedFromConnection);
        next = (next + 1) % threads.contexts.size();
    }
}

// Writes the lines the other threads hold, before the process ends: posted to
// each, waited for a moment (a thread stuck on a blocked log stays stuck).
void flushOtherThreads(serverThreads& threads) {
    for (std::size_t i = 1; i < threads.contexts.size(); ++i) {
        auto done = std::make_shared<std::promise<void>>();
        auto flushed = done->get_future();
        net::post(*threads.contexts[i], [done, worker = threads.workers[i].get()] {
            worker->flushLog();
            done->set_value();
        });
        flushed.wait_for(std::chrono::seconds(1));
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
    auto* log = dynamic_cast<batchingSink*>(handler_->logger.sink().get());
    for (std::size_t i = 0; i < threads_; ++i) {
        // One thread runs each context and only that thread touches its sockets,
        // so the reactor takes no lock per operation; posting to it from
        // another thread (the accept loop, the exit path) stays safe.
        threads.contexts.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
        threads.workers.push_back(std::make_unique<workerState>(threads.contexts.back()->get_executor(), log));
        if (handler_->exchanges) {
            threads.workers.back()->inspectWith(handler_->exchanges->bodyCap());
        }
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
    acceptor.non_blocking(true, ec);  // the accept loop's accept4 must not wait
    // Inherited by every accepted socket, with no call of its own: small
    // responses leave at once.
    acceptor.set_option(net::ip::tcp::no_delay(true), ec);

    // Worker threads run their own context; the calling thread runs the first one,
    // which also accepts. A listener failure ends the process, so the workers are
    // never joined.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    for (auto& ctx : contexts) {
        guards.push_back(net::make_work_guard(*ctx));
    }
    for (std::size_t i = 1; i < threads_; ++i) {
        std::thread([ctx = contexts[i].get(), worker = threads.workers[i].get()] { runWorker(*ctx, *worker); })
            .detach();
    }
    // Stopped by a signal (the service manager's SIGTERM, an interrupt): the
    // lines the threads hold are written first, then the process ends as the
    // signal ends it.
    net::signal_set stops(main, SIGTERM, SIGINT);
    stops.async_wait([&threads](errorCode ec, int signal) {
        if (ec) {
            return;
        }
        threads.workers[0]->flushLog();
        flushOtherThreads(threads);
        std::signal(signal, SIG_DFL);
        ::raise(signal);
    });
    errorCode failure;
    net::co_spawn(main, acceptLoop(acceptor, threads, handler_),
                  [&](std::exception_ptr e, errorCode result) {
                      if (e) {
                          reportEscaped(e, "accept loop");
                      }
                      failure = e ? net::error::fault : result;
                      main.stop();
                  });
    runWorker(main, *threads.workers[0]);
    flushOtherThreads(threads);
    return Error{std::string(acceptErrorPrefix) + address_ + ": " + failure.message()};
}

httpServer newHTTPServer(const proxyConfig& config, proxyLogger logger) {
    std::string address = formatHostPort(config.ListenHost, config.ListenPort);
    std::size_t threads = config.Workers == 0 ? usableCpuCount() : static_cast<std::size_t>(config.Workers);
    auto handler = std::make_shared<proxyServer>(proxyServer{config, std::move(logger), nullptr});
    if (config.InspectMB > 0) {
        handler->exchanges =
            std::make_shared<exchangeStore>(std::size_t(config.InspectMB) << 20, inspectBodyCap, threads > 1);
    }
    return httpServer(address, config.ListenHost, config.ListenPort, threads, std::move(handler));
}

}  // namespace pellix
