/*
 * Decides whether a request's Host names the demo host, comparing the normalized name with the
 * fixed label and the configured suffix.
 */
#include "routing/resolve_target.hpp"

#include "config/read_config.hpp"

namespace pellix {
namespace {

constexpr std::string_view demoLabel = "test";

}  // namespace

bool isAccessDemoHost(std::string_view host, const proxyConfig& config) {
    std::string normal = normalizeHost(host);
    if (normal.empty()) {
        return false;
    }
    std::string_view name = normal;
    if (!config.DomainSuffix.empty()) {
        // "test", a dot, the suffix.
        return name.size() == demoLabel.size() + 1 + config.DomainSuffix.size() && name.starts_with(demoLabel) &&
               name[demoLabel.size()] == '.' && name.ends_with(config.DomainSuffix);
    }
    // Without a dot, find gives npos and substr keeps the whole name.
    return name.substr(0, name.find('.')) == demoLabel;
}

}  // namespace pellix
