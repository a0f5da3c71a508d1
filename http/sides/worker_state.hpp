#pragma once
#include "http/loop/memory_return.hpp"
#include "http/loop/net.hpp"
#include "http/relay/pipe_cache.hpp"
#include "http/relay/relay_buffers.hpp"
#include "http/sides/client_watch.hpp"
#include "http/sides/exchange_state.hpp"
#include "http/sides/upstream_pool.hpp"
#include "http/wire/date_cache.hpp"
#include "logging/line_batch.hpp"
#include "logging/thread_log.hpp"
#include "routing/host_route.hpp"

namespace pellix {

// Everything one server thread keeps: the Date value, the client-gone watches
// with their timer, the exchange states, relay buffers and pipes between their
// uses, the idle upstream connections, the return of free memory, the route of
// the last Host, and what it keeps for its log lines (their batch, the rooms of
// its records, the last second it stamped). The server's loop makes one per
// thread and hands it to the connections that thread serves and to the handlers
// they call. Nothing here takes a lock, and nothing a thread keeps is held in a
// thread_local instead, but for one flag operator new must read (socket_setup.cpp).
//
// When the log's lines are written, all in this one place:
//   1. A line waits in the thread's batch; the first line of a batch posts a
//      flush to the thread's event loop, which runs after the work that is ready
//      now, before the loop waits for events again (flushSoon).
//   2. A batch that grows past 64 KiB is written at once (lineBatch::add).
//   3. A refusal's line, and a tunnel's before its first byte passes, are written
//      at once, before the answer (logBeforeAnswer).
//   4. A connection that closes writes the thread's lines first when other
//      threads batch for the same sink: the client's next connection may be
//      served by another thread (flushBeforeClose).
//   5. When the thread's loop ends, and on a stop signal for every thread, what
//      is held is written (flushLog, which the server posts to each thread).
class workerState {
public:
    // `log`: the log's sink when it batches, else null.
    workerState(executorType ex, batchingSink* log);
    workerState(const workerState&) = delete;
    workerState& operator=(const workerState&) = delete;

    dateCache& date() { return date_; }
    clientWatches& watches() { return watches_; }
    exchangeStates& exchanges() { return exchanges_; }
    relayBuffers& buffers() { return buffers_; }
    pipeCache& pipes() { return pipes_; }
    upstreamPool& upstreams() { return upstreams_; }
    memoryReturn& memory() { return memory_; }
    hostRoutes& routes() { return routes_; }
    threadLog& log() { return log_; }
    // The most bytes of each body an exchange keeps for the record of recent
    // exchanges; 0 when none is kept.
    std::size_t inspectBodyCap() const { return inspectBodyCap_; }
    void inspectWith(std::size_t bodyCap) { inspectBodyCap_ = bodyCap; }

    void flushLog() {
        if (log_.batch) {
            log_.batch->flush();
        }
    }
    void flushBeforeClose() {
        if (log_.batch) {
            log_.batch->flushBeforeOtherThreads();
        }
    }

private:
    static void flushSoon(void* self);

    executorType executor_;
    dateCache date_;
    clientWatches watches_;
    exchangeStates exchanges_;
    relayBuffers buffers_;
    pipeCache pipes_;
    upstreamPool upstreams_;
    memoryReturn memory_;
    hostRoutes routes_;
    threadLog log_;
    std::size_t inspectBodyCap_ = 0;
};

}  // namespace pellix
