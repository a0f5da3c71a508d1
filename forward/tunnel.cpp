#include "forward/tunnel.hpp"

#include <cassert>
#include <memory>
#include <vector>

namespace pellix {

// Reads and writes without blocking while bytes are there and then waits for
// readability; only bytes the peer cannot take yet are copied to a buffer of this
// direction's own for an awaited write.
task<void> proxyBytes(tcpSocket& to, tcpSocket& from, relayBuffers& buffers) {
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
            auto buf = buffers.scratch();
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

namespace {

task<void> upstreamToClient(std::shared_ptr<tunnelEnds> ends, relayBuffers& buffers) {
    co_await proxyBytes(ends->client, ends->upstream, buffers);
    ends->close();
}

}  // namespace

void startUpstreamToClient(std::shared_ptr<tunnelEnds> ends, relayBuffers& buffers) {
    auto ex = ends->client.get_executor();
    net::co_spawn(ex, upstreamToClient(std::move(ends), buffers),
                  []([[maybe_unused]] std::exception_ptr e) { assert(!e); });
}

}  // namespace pellix
