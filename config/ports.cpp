/*
 * Parses a single port or a port list from configuration text and answers which ports are allowed.
 * The list parser runs each non-empty item through the single-port parser, then sorts and removes
 * duplicates; the membership test depends on that order for its binary search.
 */
#include "config/read_config.hpp"

#include <algorithm>
#include <cstdint>

#include "common/text.hpp"
#include "config/settings.hpp"

namespace pellix {
namespace {

Error portRangeError(std::string_view name) {
    return Error{std::string(name) + std::string(portRangeSuffix)};
}

}  // namespace

Result<int> parsePort(std::string_view value, std::string_view name) {
    std::string_view text = trimSpace(value);
    bool negative = false;
    // One sign is accepted: "+80" is 80, while "-80" is read and then refused by the range test.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return portRangeError(name);
    }
    // Any digit string is a number here, however long: past 65535 (or past 64 bits)
    // it is out of range all the same, so the value stops growing at the limit.
    std::int64_t port = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return portRangeError(name);
        }
        // The cap is one above the largest port, so a capped value stays out of range. The largest
        // intermediate value is 65536 * 10 + 9, so nothing overflows.
        port = std::min<std::int64_t>(port * 10 + (ch - '0'), 65536);
    }
    if (negative || port < 1 || port > 65535) {
        return portRangeError(name);
    }
    return static_cast<int>(port);
}

Result<allowedPorts> parseAllowedPorts(std::string_view value, std::string_view name) {
    std::string_view text = trimSpace(value);
    if (text == anyPortText) {
        return allowedPorts{.Any = true, .Ports = nullptr};
    }
    std::vector<int> ports;
    for (;;) {
        auto comma = text.find(',');
        std::string_view item = trimSpace(text.substr(0, comma));
        // Empty items are skipped: "3000,,5173," gives two ports, and "," alone ends in the error
        // below.
        if (!item.empty()) {
            auto port = parsePort(item, name);
            if (!port) {
                return port.error();
            }
            ports.push_back(port.value());
        }
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (ports.empty()) {
        return Error{std::string(name) + std::string(noPortSuffix)};
    }
    // std::unique drops only neighbouring duplicates, so sorting comes first: "8080,3000,8080"
    // becomes 3000 and 8080.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return allowedPorts{.Any = false, .Ports = std::make_shared<const std::vector<int>>(std::move(ports))};
}

std::vector<int> allowedPorts::SortedValues() const {
    if (Any || !Ports) {
        return {};
    }
    return *Ports;
}

std::string allowedPorts::String() const {
    if (Any) {
        return std::string(anyPortText);
    }
    std::string out;
    for (int port : SortedValues()) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(port);
    }
    return out;
}

bool allowedPorts::contains(int port) const {
    if (Any) {
        return port >= 1 && port <= 65535;
    }
    // Null Ports without Any allows nothing.
    return Ports && std::binary_search(Ports->begin(), Ports->end(), port);
}

}  // namespace pellix
