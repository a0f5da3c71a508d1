#pragma once
#include <string>
#include <string_view>

#include "config/proxy_config.hpp"

namespace pellix {

// Where a request's Host leads: the demo host, an upstream port, or a rejection.
struct hostRoute {
    bool demo = false;            // isAccessDemoHost
    int port = 0;                 // resolveTarget's port; 0 when it rejected the Host
    std::string rejection;        // resolveTarget's error text, when it rejected the Host
    std::string upstreamAddress;  // TargetHost:port, when it did not
};

// The route of the last Host one thread saw. A kept-alive connection names the
// same Host on every request, and working a route out normalizes the Host twice,
// runs the port pattern and formats the upstream's address (bench/hot_path_bench,
// BM_routeFor).
class hostRoutes {
public:
    // The route of `host` under `config`, which must stay the same object for
    // the life of this one. The reference holds until the next call.
    const hostRoute& of(std::string_view host, const proxyConfig& config);

private:
    const proxyConfig* config_ = nullptr;
    std::string host_;
    hostRoute route_;
};

}  // namespace pellix
