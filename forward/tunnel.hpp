#pragma once
#include <memory>

#include "http/net.hpp"
#include "http/stream_relay.hpp"
#include "http/worker_state.hpp"

namespace pellix {

// The two connections of a working tunnel, shared by its two copy tasks.
struct tunnelEnds {
    tcpSocket upstream;
    tcpSocket client;

    // The upstream first, then the client; ends every wait on either.
    void close() {
        errorCode ignored;
        upstream.close(ignored);
        client.close(ignored);
    }
};

// Passes bytes from `from` to `to` until either side ends or fails. Holds a pipe
// or the worker's scratch room only while bytes move, so an idle tunnel holds
// neither.
// How it ended changes nothing for a tunnel. Not a coroutine of its own: an idle
// tunnel keeps no frame for it (bench/tunnel.sh).
inline task<relayEnd> proxyBytes(tcpSocket& to, tcpSocket& from, workerState& worker) {
    return relayUntilEnd(to, from, worker);
}

// Starts the upstream-to-client direction as a task of its own, which closes both
// ends when it ends. The caller runs the other direction in its own task and
// closes both when that ends, so whichever ends first ends the other at once. This
// costs an idle tunnel less than awaiting the two as a pair, which spawns both and
// keeps a group and a frame for the pair besides (bench/tunnel.sh measures what
// an idle tunnel holds).
void startUpstreamToClient(std::shared_ptr<tunnelEnds> ends, workerState& worker);

}  // namespace pellix
