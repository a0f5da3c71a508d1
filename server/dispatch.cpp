#include "server/dispatch.hpp"

#include "accessdemo/access_demo_handler.hpp"
#include "common/duration.hpp"
#include "forward/forward_request.hpp"
#include "forward/upgrade.hpp"
#include "routing/resolve_target.hpp"
#include "server/health.hpp"

namespace pellix {

// Not a coroutine itself: it picks the branch and hands back that branch's task,
// which the caller awaits.
task<void> ServeHTTP(const proxyServer& server, clientConnection& w, const incomingRequest& request) {
    auto start = monoClock::now();
    if (isHealthRequest(request)) {
        return writeHealthResponse(w, request, server.config);
    }
    if (isAccessDemoHost(request.Host, server.config)) {
        return handleAccessDemo(server, w, request, start);
    }
    if (isUpgradeRequest(request)) {
        return handleUpgrade(server, w, request);
    }
    return forwardRequest(server, w, request, start);
}

}  // namespace pellix
