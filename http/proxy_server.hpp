#pragma once
#include "config/proxy_config.hpp"
#include "logging/logger.hpp"

namespace pellix {

// What every handler is given: the configuration and the logger. Built once at
// start and never changed, so any number of connection tasks use it without a lock.
struct proxyServer {
    proxyConfig config;
    proxyLogger logger;  // may be empty: then nothing is logged

    // Completes the record and hands it to the logger, if there is one.
    void log(logRecord&& record) const {
        if (logger) {
            logger(record);
        }
    }
};

}  // namespace pellix
