#pragma once
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "config/proxy_config.hpp"

namespace pellix {

struct resolvedTarget {
    std::string Host;  // normalizeHost of the request's Host, suffix included
    int Port = 0;
};

// Maps a request's Host to an allowed upstream port. On failure the error text is
// the one-line rejection the caller answers with 400. Pure; safe from any task.
Result<resolvedTarget> resolveTarget(std::string_view host, const proxyConfig& config);

// True when the Host names the demo host test.<suffix> (or a first label "test"
// when no suffix is configured). Pure; safe from any task.
bool isAccessDemoHost(std::string_view host, const proxyConfig& config);

}  // namespace pellix
