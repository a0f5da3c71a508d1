#pragma once
#include "common/incoming_request.hpp"
#include "http/sides/client_connection.hpp"
#include "http/sides/proxy_server.hpp"
#include "ports/port_list.hpp"

namespace pellix {

// Which of the port list's answers a request asks for.
enum class portListAnswer { none, json, page };

// GET or HEAD (exact case) for portListPath (the JSON) or portPagePath (the page),
// percent-decoded, query ignored; none for anything else. Pure.
portListAnswer portListRequest(const incomingRequest& request);

// Tries a connection to `host` at each of `ports` at once, on every address the
// name has, and closes each when it opens or after 300 ms: a port is listening
// when one opened. No byte is sent to anyone. For targets off this machine.
task<std::vector<portState>> probeByConnect(std::string host, std::vector<int> ports);

// Answers with the list of allow-listed ports as `answer` asks: 200, no-store,
// with Content-Length (the writer leaves the body out for HEAD). Writes no log
// record, like the health answer.
task<void> writePortList(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                         portListAnswer answer);

}  // namespace pellix
