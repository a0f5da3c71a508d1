#include "server/dispatch.hpp"

#include <stdexcept>
#include <string>

#include "accessdemo/access_demo_handler.hpp"
#include "common/duration.hpp"
#include "forward/forward_request.hpp"
#include "forward/upgrade.hpp"
#include "ports/port_list_answer.hpp"
#include "inspect/inspector_access.hpp"
#include "server/health.hpp"
#include "server/inspector_answer.hpp"
#include "server/server_texts.hpp"

namespace pellix {

// Not a coroutine itself: it picks the branch and hands back that branch's task,
// which the caller awaits.
task<void> ServeHTTP(const proxyServer& server, workerState& worker, clientConnection& client,
                     const incomingRequest& request) {
#ifdef PELLIX_TEST_SEAMS
    if (request.Path == testOnlyThrowPath) {
        throw std::runtime_error("thrown on purpose for " + std::string(testOnlyThrowPath));
    }
#endif
    auto start = monoClock::now();
    // The proxy's own paths share one prefix: one test of it spares every other
    // request the tests of each.
    if (request.Path.starts_with(ownPathPrefix)) {
        if (isHealthRequest(request)) {
            return writeHealthResponse(client, server.config);
        }
        // The port list and the inspector answer on the proxy's own Host only, so a
        // page elsewhere that points its name at this machine reads neither.
        if (auto answer = portListRequest(request); answer != portListAnswer::none &&
                                                    isOwnHost(request.Host, server.config)) {
            return writePortList(server, client, request, answer);
        }
        if (auto answer = inspectorRequest(request, server.config); answer != inspectorAnswer::none) {
            return writeInspector(server, client, request, answer);
        }
    }
    const hostRoute& route = worker.routes().of(request.Host, server.config);
    if (route.demo) {
        return handleAccessDemo(server, worker, client, request, start);
    }
    if (isUpgradeRequest(request)) {
        return handleUpgrade(server, worker, client, request, route);
    }
    return forwardRequest(server, worker, client, request, start, route);
}

}  // namespace pellix
