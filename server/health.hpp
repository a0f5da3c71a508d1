#pragma once
#include <string>

#include "common/incoming_request.hpp"
#include "config/proxy_config.hpp"
#include "http/sides/client_connection.hpp"
#include "server/server_texts.hpp"

namespace pellix {

// GET or HEAD (exact case) for healthCheckPath, percent-decoded, query ignored.
// Pure.
bool isHealthRequest(const incomingRequest& request);

// The health endpoint's JSON body: compact, keys sorted, '<', '>' and '&' escaped.
// Pure.
std::string healthResponseBody(const proxyConfig& config);

// Answers the health request: 200, JSON, with Content-Length (the writer leaves
// the body out for HEAD).
task<void> writeHealthResponse(clientConnection& client, const proxyConfig& config);

}  // namespace pellix
