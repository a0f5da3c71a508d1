#pragma once
#include "http/client_watch.hpp"
#include "http/date_cache.hpp"
#include "http/exchange_state.hpp"
#include "http/memory_return.hpp"
#include "http/net.hpp"
#include "http/pipe_cache.hpp"
#include "http/relay_buffers.hpp"
#include "http/upstream_pool.hpp"

namespace pellix {

// Everything one server thread keeps for the connections it serves: the Date
// value, the client-gone watches with their timer, the exchange states, relay
// buffers and pipes between their uses, and the idle upstream connections. A
// connection lives on one thread: the server's loop hands that thread's state
// to the connection and to the handlers it calls. Nothing here takes a lock.
class workerState {
public:
    explicit workerState(executorType ex) : watches_(ex), exchanges_(ex), upstreams_(ex), memory_(ex) {}
    workerState(const workerState&) = delete;
    workerState& operator=(const workerState&) = delete;

    dateCache& date() { return date_; }
    clientWatches& watches() { return watches_; }
    exchangeStates& exchanges() { return exchanges_; }
    relayBuffers& buffers() { return buffers_; }
    pipeCache& pipes() { return pipes_; }
    upstreamPool& upstreams() { return upstreams_; }
    memoryReturn& memory() { return memory_; }

private:
    dateCache date_;
    clientWatches watches_;
    exchangeStates exchanges_;
    relayBuffers buffers_;
    pipeCache pipes_;
    upstreamPool upstreams_;
    memoryReturn memory_;
};

}  // namespace pellix
