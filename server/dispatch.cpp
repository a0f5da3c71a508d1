#include "accessdemo/access_demo_handler.hpp"
#include "common/duration.hpp"
#include "forward/forward_request.hpp"
#include "forward/upgrade.hpp"
#include "routing/resolve_target.hpp"
#include "server/health.hpp"
#include "server/proxy_server.hpp"
#include "server/request_kind.hpp"

namespace pellix {

task<void> proxyServer::ServeHTTP(clientConnection& w, const incomingRequest& request) const {
    auto start = monoClock::now();
    // Exactly one branch answers, in this order: only the health test looks at the
    // method, and the demo host wins over an upgrade.
    if (isHealthRequest(request)) {
        co_await writeHealthResponse(w, request, config);
    } else if (isAccessDemoHost(request.Host, config)) {
        co_await handleAccessDemo(*this, w, request, start);
    } else if (isUpgradeRequest(request)) {
        co_await handleUpgrade(*this, w, request);
    } else {
        co_await forwardRequest(*this, w, request, start);
    }
}

}  // namespace pellix
