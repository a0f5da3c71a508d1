#include "routing/resolve_target.hpp"

#include <re2/re2.h>

#include "config/read_config.hpp"

namespace pellix {
namespace {

// The rejection texts; callers answer them with 400 and log them.
constexpr std::string_view missingHostText = "missing Host header";
constexpr std::string_view wrongSuffixText = "host must end with ";  // followed by "." and the suffix
constexpr std::string_view extraLabelText = "host must be exactly <port>.<dev-domain>";
constexpr std::string_view notPortPrefixText = "host prefix must be a port, for example 3000 or p3000";
constexpr std::string_view portPrefixName = "host port prefix";  // names the prefix in parsePort's error

// A whole label: an optional "p", then 1 to 5 digits without a leading zero.
// Compiled on first use rather than before main: compiling pulls RE2's parser and
// compiler pages and its program into a process that may never route a request
// (bench/idle.sh, fresh resident memory). The function-local static is built once
// under the compiler's guard; RE2 matching on a const object is thread-safe.
const re2::RE2& portPrefixPattern() {
    static const re2::RE2 pattern(R"(^p?([1-9]\d{0,4})$)");
    return pattern;
}

std::string portNotAllowedText(int port) {
    return "port " + std::to_string(port) + " is not in DEV_PROXY_ALLOWED_PORTS";
}

}  // namespace

Result<resolvedTarget> resolveTarget(std::string_view host, const proxyConfig& config) {
    std::string normal = normalizeHost(host);
    if (normal.empty()) {
        return Error{std::string(missingHostText)};
    }

    std::string_view label = normal;
    if (const std::string& suffix = config.DomainSuffix; !suffix.empty()) {
        // The host ends with "." and the suffix.
        if (label.size() <= suffix.size() || !label.ends_with(suffix) || label[label.size() - suffix.size() - 1] != '.') {
            return Error{std::string(wrongSuffixText) + "." + suffix};
        }
        label.remove_suffix(suffix.size() + 1);
        if (label.find('.') != std::string_view::npos) {
            return Error{std::string(extraLabelText)};
        }
    } else {
        label = label.substr(0, label.find('.'));
    }

    re2::StringPiece digits;
    if (!re2::RE2::PartialMatch(re2::StringPiece(label.data(), label.size()), portPrefixPattern(), &digits)) {
        return Error{std::string(notPortPrefixText)};
    }
    Result<int> port = parsePort(std::string_view(digits.data(), digits.size()), portPrefixName);
    if (!port) {
        return port.error();
    }

    const allowedPorts& allowed = config.AllowedPorts;
    if (!allowed.Any && !allowed.contains(port.value())) {
        return Error{portNotAllowedText(port.value())};
    }
    return resolvedTarget{.Host = std::move(normal), .Port = port.value()};
}

}  // namespace pellix
