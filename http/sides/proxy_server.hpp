#pragma once
#include "config/proxy_config.hpp"
#include "http/sides/worker_state.hpp"
#include "inspect/exchange_store.hpp"
#include "logging/logger.hpp"

namespace pellix {

// What every handler is given: the configuration and the logger. Built once at
// start and never changed, so any number of connection tasks use it without a lock.
struct proxyServer {
    proxyConfig config;
    proxyLogger logger;  // may be empty: then nothing is logged
    // The record of recent exchanges; null when none is kept. Shared by every
    // thread; it locks itself.
    std::shared_ptr<exchangeStore> exchanges;

    // Completes the record and hands it to the logger, if there is one, on the
    // thread of `worker`.
    //
    // Each handler hands exactly one record per request to log() (none for a
    // client connection that could not be handed over to a tunnel), built with
    // requestRecord(). Its place beside the reply is fixed by the outcome:
    //   - a refusal (a rejected Host, an upgrade that cannot be tunnelled or whose
    //     upstream cannot be reached, a connection that cannot be taken over) is
    //     logged, then answered;
    //   - an answer the proxy writes after trying the upstream (502) or from its
    //     own page, and a relayed answer, are written, then logged, so the
    //     duration covers them;
    //   - a tunnel is logged once the upgrade head is upstream, before any byte
    //     passes through it.
    // When a line is written is workerState's (worker_state.hpp lists the rules).
    void log(workerState& worker, logRecord&& record) const { log(worker, record); }
    // The same for a record that is kept for reuse (threadRequestRecord): it
    // comes back whole but for its schema and time.
    void log(workerState& worker, logRecord& record, const lineHook* hook = nullptr) const {
        if (logger) {
            logger.logAndDiscard(record, worker.log(), hook);
        }
    }
    void logBeforeAnswer(workerState& worker, logRecord& record, const lineHook* hook = nullptr) const {
        log(worker, record, hook);
        worker.flushLog();
    }
};

}  // namespace pellix
