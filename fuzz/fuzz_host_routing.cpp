// The host normal form and routing on it: the whole input is a Host value, routed
// under a configuration with a domain suffix and listed ports, and under one that
// allows any host and any port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_config.hpp"
#include "routing/resolve_target.hpp"

namespace {

using namespace pellix;

proxyConfig suffixConfig() {
    return {
        .ListenHost = "127.0.0.1",
        .ListenPort = 18787,
        .TargetHost = "127.0.0.1",
        .DomainSuffix = "dev.example",
        .AllowedPorts = {.Any = false, .Ports = std::make_shared<const std::vector<int>>(std::vector{3000, 5173, 8080})},
    };
}

proxyConfig anyHostConfig() {
    return {
        .ListenHost = "127.0.0.1",
        .ListenPort = 18787,
        .TargetHost = "127.0.0.1",
        .AllowAnyHost = true,
        .AllowedPorts = {.Any = true, .Ports = nullptr},
    };
}

// A routed host is the normal form of the Host, ends with the suffix, and names an
// allowed port; the demo host is never routed to a port.
void routes(std::string_view host, const std::string& normal, const proxyConfig& config) {
    Result<resolvedTarget> target = resolveTarget(host, config);
    bool demo = isAccessDemoHost(host, config);
    if (!target) {
        if (target.error().text.empty()) {
            std::abort();
        }
        return;
    }
    const resolvedTarget& t = target.value();
    bool suffixed = config.DomainSuffix.empty() ||
                    (t.Host.ends_with(config.DomainSuffix) && t.Host.size() > config.DomainSuffix.size() &&
                     t.Host[t.Host.size() - config.DomainSuffix.size() - 1] == '.');
    bool allowed = t.Port >= 1 && t.Port <= 65535 && (config.AllowedPorts.Any || config.AllowedPorts.contains(t.Port));
    if (demo || t.Host != normal || !suffixed || !allowed) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const proxyConfig withSuffix = suffixConfig();
    static const proxyConfig anyHost = anyHostConfig();
    std::string_view host(reinterpret_cast<const char*>(data), size);

    std::string normal = normalizeHost(host);
    for (char ch : normal) {
        if (ch >= 'A' && ch <= 'Z') {
            std::abort();  // lower case is part of the normal form
        }
    }
    routes(host, normal, withSuffix);
    routes(host, normal, anyHost);
    return 0;
}
