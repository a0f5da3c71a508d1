#pragma once
#include <chrono>
#include <cstdint>

#include "logging/log_record.hpp"

namespace pellix {

// The instant `nanos` nanoseconds after the given Unix second.
inline std::chrono::system_clock::time_point at(std::int64_t secondsSinceEpoch, std::int64_t nanos) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secondsSinceEpoch) + nanoseconds(nanos)));
}

// `record` completed at `now`.
inline logRecord completed(logRecord record, std::chrono::system_clock::time_point now) {
    completeLogRecord(record, now);
    return record;
}

}  // namespace pellix
