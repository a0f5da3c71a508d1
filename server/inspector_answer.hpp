#pragma once
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"

namespace pellix {

// Which of the inspector's answers a request asks for.
enum class inspectorAnswer { none, page, list, har, replay };

// GET or HEAD for the page, the list or the HAR, POST for a replay; none for
// anything else, and for a request that is not from a client of this machine
// on the proxy's own Host (those are dispatched by their Host). Pure.
inspectorAnswer inspectorRequest(const incomingRequest& request, const proxyConfig& config);

// Answers as `answer` asks: 200 (or the refusal's status), no-store, writing no
// log record and recording nothing. A list asked for with wait=1 and nothing
// newer than `after` waits until an exchange is recorded or the client goes.
task<void> writeInspector(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                          inspectorAnswer answer);

}  // namespace pellix
