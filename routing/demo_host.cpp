#include "routing/resolve_target.hpp"

#include "config/read_config.hpp"

namespace pellix {
namespace {

constexpr std::string_view demoLabel = "test";

}  // namespace

bool isAccessDemoHost(std::string_view host, const proxyConfig& config) {
    std::string h = normalizeHost(host);
    if (h.empty()) {
        return false;
    }
    if (!config.DomainSuffix.empty()) {
        return h == std::string(demoLabel) + "." + config.DomainSuffix;
    }
    std::string_view firstLabel = h;
    return firstLabel.substr(0, firstLabel.find('.')) == demoLabel;
}

}  // namespace pellix
