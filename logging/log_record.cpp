/*
 * Gives the fields a caller left empty their defaults before the line is encoded; Event itself
 * gets none, so when it is empty Message stays empty too.
 */
#include "logging/log_record.hpp"

#include "logging/timestamp.hpp"

namespace pellix {

void completeLogRecord(logRecord& record, std::chrono::system_clock::time_point now, timestampCache* cache) {
    if (record.Schema.empty()) {
        record.Schema = logSchema;
    }
    if (record.Timestamp.empty()) {
        appendTimestamp(record.Timestamp, now, cache);
    }
    if (record.Level.empty()) {
        record.Level = "info";
    }
    if (record.Message.empty()) {
        record.Message = record.Event;
    }
}

}  // namespace pellix
