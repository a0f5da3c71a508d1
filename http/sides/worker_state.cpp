/*
 * Wires a thread's state to its executor and defers log flushes to that thread's loop.
 */
#include "http/sides/worker_state.hpp"

namespace pellix {

workerState::workerState(executorType ex, batchingSink* log)
    : executor_(ex), watches_(ex), exchanges_(ex), upstreams_(ex), memory_(ex) {
    if (log) {
        log_.batch.emplace(*log, flushSoon, this);
    }
}

void workerState::flushSoon(void* self) {
    auto* worker = static_cast<workerState*>(self);
    // The task holds a bare pointer, so the worker must outlive it.
    net::post(worker->executor_, [worker] { worker->flushLog(); });
}

}  // namespace pellix
