#pragma once
#include <memory>
#include <string>
#include <vector>

#include "config/proxy_config.hpp"

namespace pellix {

// A validated configuration as routing sees it: the given suffix and either the
// built-in port list 3000, 5173, 8000, 8080 or every port.
inline proxyConfig routingConfig(std::string suffix, bool anyPort = false) {
    proxyConfig config;
    config.DomainSuffix = std::move(suffix);
    config.AllowAnyHost = config.DomainSuffix.empty();
    if (anyPort) {
        config.AllowedPorts.Any = true;
    } else {
        config.AllowedPorts.Ports = std::make_shared<const std::vector<int>>(std::vector<int>{3000, 5173, 8000, 8080});
    }
    return config;
}

}  // namespace pellix
