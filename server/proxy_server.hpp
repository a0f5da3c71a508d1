#pragma once
#include <memory>
#include <string_view>

#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"
#include "logging/logger.hpp"
#include "server/client_connection.hpp"
#include "server/net.hpp"

namespace pellix {

class upstreamTransport;  // the pooled HTTP client of plain forwarding

// The request handler: built once at start and never changed, so any number of
// connection tasks use it without a lock.
struct proxyServer {
    proxyConfig config;
    proxyLogger logger;  // may be empty: then nothing is logged
    std::shared_ptr<upstreamTransport> transport;

    // Answers one request on `w` through exactly one of: the health endpoint, the
    // demo page, the upgrade tunnel, plain forwarding.
    task<void> ServeHTTP(clientConnection& w, const incomingRequest& request) const;

    // Completes the record and hands it to the logger, if there is one.
    void log(logRecord&& record) const {
        if (logger) {
            logger(record);
        }
    }
};

// Answers `status` with a plain-text body, written exactly as given.
task<void> writeText(clientConnection& w, unsigned status, std::string_view text);

}  // namespace pellix
