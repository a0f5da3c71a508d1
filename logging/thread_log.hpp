#pragma once
#include <optional>
#include <string>

#include "logging/line_batch.hpp"
#include "logging/log_record.hpp"
#include "logging/timestamp.hpp"

namespace pellix {

// What one thread keeps for the lines it logs: the batch they wait in, the room
// its request records are written in (threadRequestRecord), the room lent to a
// discarded record's schema and time (proxyLogger::logAndDiscard), and the last
// second it wrote a time for. Its texts keep their room from one request to the
// next, so a request's line allocates nothing (bench/mallocs.sh). Made by the
// thread's owner (a server worker's workerState) and handed down; used on that
// thread only.
struct threadLog {
    std::optional<lineBatch> batch;  // open when the log's sink batches
    logRecord record;
    std::string schema;
    std::string timestamp;
    timestampCache time;
};

}  // namespace pellix
