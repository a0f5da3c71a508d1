#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "common/duration.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"
#include "inspect/exchange_store.hpp"
#include "logging/log_record.hpp"

namespace pellix {

// Where the line an exchange is logged with is copied for its record: the
// exchange's capture when exchanges are recorded, else null (nothing copied).
inline std::string* lineCopyFor(clientConnection& client) {
    exchangeCapture& capture = client.capture();
    return capture.on ? &capture.logLine : nullptr;
}

// Hands the exchange on `client` to the server's record of recent exchanges,
// when it keeps one: `request`, what the capture noted, and from `record` (as
// it was logged) its event, error and port. `status` is what the client got.
// Call it once the record is logged. Never blocks but on the record's lock.
void recordExchange(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                    const logRecord& record, exchangeKind kind, monoClock::time_point start, unsigned status,
                    std::shared_ptr<tunnelMeter> meter = nullptr);

// The same for an answer the proxy made itself: its type and text are the
// response's head and body.
void recordAnswer(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                  const logRecord& record, monoClock::time_point start, unsigned status,
                  std::string_view contentType, std::string_view text);

}  // namespace pellix
