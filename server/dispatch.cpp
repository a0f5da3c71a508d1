#include "accessdemo/access_demo_handler.hpp"
#include "common/duration.hpp"
#include "forward/forward_request.hpp"
#include "forward/upgrade.hpp"
#include "routing/resolve_target.hpp"
#include "server/health.hpp"
#include "http/proxy_server.hpp"
#include "http/request_kind.hpp"

namespace pellix {

// Not a coroutine itself: it picks the branch and hands back that branch's task,
// which the caller awaits.
task<void> proxyServer::ServeHTTP(clientConnection& w, const incomingRequest& request) const {
    auto start = monoClock::now();
    // Exactly one branch answers, in this order: only the health test looks at the
    // method, and the demo host wins over an upgrade.
    if (isHealthRequest(request)) {
        return writeHealthResponse(w, request, config);
    }
    if (isAccessDemoHost(request.Host, config)) {
        return handleAccessDemo(*this, w, request, start);
    }
    if (isUpgradeRequest(request)) {
        return handleUpgrade(*this, w, request);
    }
    return forwardRequest(*this, w, request, start);
}

}  // namespace pellix
