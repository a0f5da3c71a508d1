#include "forward/tunnel.hpp"

#include <cassert>
#include <memory>

namespace pellix {

namespace {

task<void> upstreamToClient(std::shared_ptr<tunnelEnds> ends, workerState& worker) {
    co_await proxyBytes(ends->client, ends->upstream, worker);
    ends->close();
}

}  // namespace

void startUpstreamToClient(std::shared_ptr<tunnelEnds> ends, workerState& worker) {
    auto ex = ends->client.get_executor();
    net::co_spawn(ex, upstreamToClient(std::move(ends), worker),
                  []([[maybe_unused]] std::exception_ptr e) { assert(!e); });
}

}  // namespace pellix
