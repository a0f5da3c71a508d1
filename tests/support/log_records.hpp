#pragma once
#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {

// The next stdout line of `proxy` as a log record, waiting for it as nextLines
// does; an error when no line comes in time or the line is not one JSON object.
Result<boost::json::object> takeRecord(proxyProcess& proxy);

// takeRecord for tests that go on without the record: its error is added to the
// running test as a non-fatal failure and the record is empty.
boost::json::object nextRecord(proxyProcess& proxy);

}  // namespace pellix
