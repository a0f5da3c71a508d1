/*
 * Classifies requests by method, path and header fields, without changing them.
 */
#include "server/request_kind.hpp"

#include "common/text.hpp"
#include "logging/events.hpp"

namespace pellix {

bool isHealthRequest(const incomingRequest& request) {
    return (request.Method == "GET" || request.Method == "HEAD") && request.Path == healthCheckPath;
}

// Both fields are needed: an Upgrade value without the upgrade token in Connection does not count.
bool isUpgradeRequest(const incomingRequest& request) {
    return !request.Header.get("Upgrade").empty() &&
           headerContainsToken(request.Header.get("Connection"), "upgrade");
}

// Compares whole list items, ignoring case and outer spaces. For "keep-alive, Upgrade" the first
// item fails, 11 characters are dropped, and " Upgrade" trims to a match.
bool headerContainsToken(std::string_view value, std::string_view token) {
    for (;;) {
        auto comma = value.find(',');
        if (equalFold(trimSpace(value.substr(0, comma)), token)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        value.remove_prefix(comma + 1);
    }
}

}  // namespace pellix
