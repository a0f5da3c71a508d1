/*
 * Caches one route, keyed by the config's address and the Host's exact text, and works it out
 * again when either differs.
 */
#include "routing/host_route.hpp"

#include "common/host_port.hpp"
#include "routing/resolve_target.hpp"

namespace pellix {

const hostRoute& hostRoutes::of(std::string_view host, const proxyConfig& config) {
    // The text is compared as received, before normalizing, so "A.dev" after "a.dev" is worked out
    // afresh.
    if (config_ == &config && host_ == host) {
        return route_;
    }
    config_ = nullptr;  // until the route below is whole
    host_.assign(host);
    route_.demo = isAccessDemoHost(host, config);
    auto target = resolveTarget(host, config);
    route_.port = target ? target.value().Port : 0;
    route_.rejection = target ? std::string() : target.error().text;
    route_.upstreamAddress = target ? formatHostPort(config.TargetHost, route_.port) : std::string();
    config_ = &config;
    return route_;
}

}  // namespace pellix
