#include "forward/upgrade.hpp"

#include <array>
#include <cassert>
#include <memory>
#include <span>
#include <vector>

#include "common/duration.hpp"
#include "common/host_port.hpp"
#include "config/read_config.hpp"
#include "forward/forwarded_headers.hpp"
#include "forward/upstream_transport.hpp"
#include "logging/events.hpp"
#include "routing/resolve_target.hpp"

namespace pellix {
namespace {

constexpr std::string_view chunkedUpgradeText = "upgrade request with a chunked body";

// One buffer per thread, lent to whichever tunnel has bytes to move: an idle
// tunnel holds no buffer, only its two sockets and two small coroutine frames.
std::span<char> sharedBuffer() {
    thread_local std::array<char, 64 * 1024> buf;
    return buf;
}

// Copies bytes from `from` to `to` until either side ends or fails. Reads and
// writes without blocking while bytes are there and then waits for readability;
// only bytes the peer cannot take yet are copied to a buffer of this direction's
// own for an awaited write.
task<void> proxyBytes(tcpSocket& to, tcpSocket& from) {
    constexpr int readsPerTurn = 16;  // then let other connections of the thread run
    errorCode ec;
    from.non_blocking(true, ec);
    to.non_blocking(true, ec);
    std::vector<char> pending;
    for (;;) {
        // Readiness is reported on a change only, so the socket is read dry before
        // every wait: bytes that arrived before the wait would not wake it.
        bool dry = false;
        for (int i = 0; i < readsPerTurn && !dry; ++i) {
            auto buf = sharedBuffer();
            errorCode readErr;
            std::size_t n = from.read_some(net::buffer(buf.data(), buf.size()), readErr);
            if (readErr == net::error::would_block || readErr == net::error::try_again) {
                dry = true;
                break;
            }
            if (readErr) {
                co_return;  // end of stream is the normal way out
            }
            errorCode writeErr;
            std::size_t written = to.write_some(net::buffer(buf.data(), n), writeErr);
            if (writeErr && writeErr != net::error::would_block && writeErr != net::error::try_again) {
                co_return;
            }
            if (written < n) {
                pending.assign(buf.data() + written, buf.data() + n);
                auto [asyncErr, m] = co_await net::async_write(to, net::buffer(pending));
                pending = {};
                if (asyncErr) {
                    co_return;
                }
            }
        }
        if (!dry) {
            co_await net::post(co_await net::this_coro::executor, awaitToken{});
            continue;
        }
        if (auto [waitErr] = co_await from.async_wait(net::socket_base::wait_read); waitErr) {
            co_return;
        }
    }
}

void closeBoth(tcpSocket& upstream, tcpSocket& client) {
    errorCode ignored;
    upstream.close(ignored);
    client.close(ignored);
}

logRecord upgradeLog(logRecord record, const incomingRequest& request, monoClock::time_point start) {
    record.Host = request.Host;
    record.Method = request.Method;
    record.Path = request.requestURI();
    record.DurationMs = durationMillis(start);
    return record;
}

// The two connections of a working tunnel, shared by its two copy tasks.
struct tunnelEnds {
    tcpSocket upstream;
    tcpSocket client;
};

// Everything up to the record of a working tunnel: resolve, connect, take the
// client over, write the head and the bytes read ahead, log. Null when the request
// ended here, answered or failed. A frame of its own, so that the head, the
// records and the upstream's read buffer are gone before the first byte is piped.
task<std::shared_ptr<tunnelEnds>> openTunnel(const proxyServer& server, clientConnection& w,
                                                       const incomingRequest& request) {
    auto start = monoClock::now();
    auto reject = [&](const std::string& text) {
        logRecord record = upgradeLog(events::websocketRejected(), request, start);
        record.Host = normalizeHost(request.Host);
        record.Error = text;
        server.log(std::move(record));
    };
    // The tunnel carries the client's bytes as they are, and the head written
    // upstream holds no framing for a chunked body: the upstream could take a
    // request inside that body for one of its own. The body is left unread, so the
    // connection closes after the answer.
    if (w.bodyChunked()) {
        std::string text(chunkedUpgradeText);
        reject(text);
        w.closeAfterResponse();
        co_await writeText(w, 400, text + "\n");
        co_return nullptr;
    }
    auto target = resolveTarget(request.Host, server.config);
    if (!target) {
        reject(target.error().text);
        co_await writeText(w, 400, target.error().text + "\n");
        co_return nullptr;
    }
    int port = target.value().Port;
    auto address = formatHostPort(server.config.TargetHost, port);
    auto withTarget = [&](logRecord record) {
        record = upgradeLog(std::move(record), request, start);
        record.TargetHost = server.config.TargetHost;
        record.TargetPort = port;
        return record;
    };

    auto dialed = co_await dialUpstream(w.executor(), server.config.TargetHost, port, address);
    if (!dialed) {
        // The record goes out before the answer here.
        logRecord record = withTarget(events::websocketUpstreamError());
        record.Error = dialed.error().text;
        server.log(std::move(record));
        co_await writeText(w, 502, "upstream error: " + dialed.error().text + "\n");
        co_return nullptr;
    }
    auto up = std::move(dialed).value();

    auto client = w.hijack();
    if (!client) {
        errorCode ignored;
        up->socket.close(ignored);
        server.log(withTarget(events::hijackUnsupported()));
        co_await writeText(w, 500, "connection hijacking is not supported\n");
        co_return nullptr;
    }

    // Bytes the client sent right behind the head go with it, before anything
    // later, in the same write: the tunnel starts only once both are out.
    auto head = upgradeRequestHead(request, port, server.config);
    std::array out{net::buffer(head), net::buffer(client->buffered)};
    if (auto [ec, n] = co_await net::async_write(up->socket, out); ec) {
        closeBoth(up->socket, client->socket);
        logRecord record = withTarget(events::websocketForwardError());
        record.Error = "writing upgrade request to " + address + ": " + ec.message();
        server.log(std::move(record));
        co_return nullptr;
    }
    server.log(withTarget(events::websocketUpgrade()));
    co_return std::make_shared<tunnelEnds>(tunnelEnds{std::move(up->socket), std::move(client->socket)});
}

// Copies upstream bytes to the client as a task of its own. Whichever direction
// ends first closes both connections, which ends the other one at once.
task<void> upstreamToClient(std::shared_ptr<tunnelEnds> ends) {
    co_await proxyBytes(ends->client, ends->upstream);
    closeBoth(ends->upstream, ends->client);
}

}  // namespace

std::string upgradeRequestHead(const incomingRequest& request, int port, const proxyConfig& config) {
    headerFields fields = request.Header;
    setForwardedHeaders(fields, request);
    std::string head;
    head.reserve(4096);
    appendRequestLine(head, request.Method, request.requestURI(), request.ProtoMajor, request.ProtoMinor,
                      formatHostPort(config.TargetHost, port));
    for (const auto& f : fields) {
        appendFieldLine(head, f.Name, f.Value);
    }
    head += "\r\n";
    return head;
}

task<void> handleUpgrade(const proxyServer& server, clientConnection& w, const incomingRequest& request) {
    auto ends = co_await openTunnel(server, w, request);
    if (!ends) {
        co_return;
    }
    // The upstream's answer (normally 101) travels to the client unparsed, like
    // everything after it. One direction runs as a task of its own, the other
    // here, so the server's task for the connection stays until the tunnel has
    // ended. Cheaper for an idle tunnel than awaiting the two as a pair, which
    // spawns both and keeps a group and a frame for the pair besides.
    net::co_spawn(ends->client.get_executor(), upstreamToClient(ends),
                  []([[maybe_unused]] std::exception_ptr e) { assert(!e); });
    co_await proxyBytes(ends->upstream, ends->client);
    closeBoth(ends->upstream, ends->client);
}

}  // namespace pellix
