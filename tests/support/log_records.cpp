/*
 * Takes the proxy's next stdout line through nextLines, which moves its cursor, and parses it as a
 * JSON object.
 */
#include "tests/support/log_records.hpp"

#include <gtest/gtest.h>

#include "tests/support/json_line.hpp"

namespace pellix {

Result<boost::json::object> takeRecord(proxyProcess& proxy) {
    auto lines = proxy.nextLines(1);
    if (lines.empty()) {
        return Error{"no log line within the deadline"};
    }
    auto record = parseJSONObject(lines[0]);
    if (!record) {
        // The raw line is appended so that the failure shows what the proxy wrote.
        return Error{record.error().text + ": " + lines[0]};
    }
    return record;
}

boost::json::object nextRecord(proxyProcess& proxy) {
    auto record = takeRecord(proxy);
    if (!record) {
        ADD_FAILURE() << record.error().text;
        return {};
    }
    return record.value();
}

}  // namespace pellix
