#pragma once
#include <cstddef>
#include <string>

#include "logging/log_record.hpp"

namespace pellix {

// The record's JSON line, ending with one line feed; empty texts and zero integers
// are left out, except that schema, ts, level and event are always there. Texts
// are escaped as appendJSONString does. Pure.
std::string encodeLogLine(const logRecord& record);

// The most bytes the record's line can take: its texts at their longest escaped,
// and a fixed part for the braces, keys, commas and integers. Pure.
std::size_t maxLineSize(const logRecord& record);

// Writes the record's line (encodeLogLine's bytes) at `out`, which has room for
// maxLineSize(record) bytes; returns the end of the line. Pure.
char* writeLogLine(char* out, const logRecord& record);

}  // namespace pellix
