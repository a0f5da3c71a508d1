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

// Where a record's line goes out beside the answer (proxyServer::log and
// logBeforeAnswer).
enum class logWhen { inTurn, beforeAnswer };

// Hands `record` to the logger, and the exchange on `client` to the server's
// record of recent exchanges when it keeps one: `request`'s heads and bodies as
// the capture noted them, the line as it is written, and from `record` its
// event, error and port. `status` is what the client got. The exchange is
// copied into the record while its line is written, so the line is copied
// once. Never blocks but on the record's lock.
void logAndRecord(const proxyServer& server, workerState& worker, clientConnection& client,
                  const incomingRequest& request, logRecord& record, exchangeKind kind, monoClock::time_point start,
                  unsigned status, std::shared_ptr<tunnelMeter> meter = nullptr, logWhen when = logWhen::inTurn);

// For an answer the proxy makes itself, which is logged before it is written
// or recorded: hands `record` to the logger and keeps its line in the
// exchange's capture for recordAnswer.
void logKeepingLine(const proxyServer& server, workerState& worker, clientConnection& client, logRecord& record,
                    logWhen when = logWhen::inTurn);

// Records the proxy's own answer, once it is out: its type and text are the
// response's head and body, the line is the one logKeepingLine kept.
void recordAnswer(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                  const logRecord& record, monoClock::time_point start, unsigned status,
                  std::string_view contentType, std::string_view text);

}  // namespace pellix
