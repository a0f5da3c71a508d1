#pragma once
#include <exception>
#include <ostream>
#include <string_view>

#include "logging/logger.hpp"

namespace pellix {

// Reports an exception that escaped a task, as its co_spawn handler receives it:
// one line in the log's schema, event proxy_error at level error, the exception's
// text as the message (a fixed text for one that is no std::exception) and
// `where` ("connection", "accept loop") at the start of the error. Writes nothing
// for a null `e`. Never throws: a line that cannot be built or written is lost.
void reportEscaped(std::exception_ptr e, std::string_view where, std::ostream& out, logClock clock = systemNow);

// The same line on standard error, in one write, as the fatal line goes out: a
// process that serves on after it keeps its standard output for the records.
void reportEscaped(std::exception_ptr e, std::string_view where);

}  // namespace pellix
