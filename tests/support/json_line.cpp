/*
 * Parses JSON text and checks its members for tests. Problems come back as values or readable
 * placeholder text, so the calling test decides how to fail.
 */
#include "tests/support/json_line.hpp"

#include <algorithm>

#include <boost/json/parse.hpp>

namespace pellix {

Result<boost::json::object> parseJSONObject(std::string_view text) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec);
    if (ec) {
        return Error{"not JSON: " + ec.message()};
    }
    if (!value.is_object()) {
        return Error{"not a JSON object"};
    }
    return std::move(value.as_object());
}

std::vector<std::string> objectKeys(const boost::json::object& object) {
    std::vector<std::string> keys;
    for (const auto& member : object) {
        keys.emplace_back(member.key());
    }
    return keys;
}

std::string stringAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr) {
        return "<absent>";
    }
    if (!value->is_string()) {
        return "<not a string>";
    }
    return std::string(value->get_string());
}

std::optional<std::string> logKeyOrderError(const boost::json::object& line) {
    // Starts below the first index, so a line may begin with the key at index 0.
    std::ptrdiff_t previous = -1;
    for (const auto& member : line) {
        auto at = std::find(logKeyOrder.begin(), logKeyOrder.end(), std::string_view(member.key()));
        if (at == logKeyOrder.end()) {
            return "unknown key " + std::string(member.key());
        }
        auto index = at - logKeyOrder.begin();
        // Keys may be left out but not go backwards: schema (0) then event (3) passes, while level
        // (2) then ts (1) is reported as "key ts out of order".
        if (index <= previous) {
            return "key " + std::string(member.key()) + " out of order";
        }
        previous = index;
    }
    return std::nullopt;
}

}  // namespace pellix
