/*
 * Collects log lines in one string and hands them to the sink's inner writer together, using the
 * sink's count of open batches to decide whether an early write is needed.
 */
#include "logging/line_batch.hpp"

namespace pellix {

lineBatch::lineBatch(batchingSink& sink, flushHook flushSoon, void* context)
    : sink_(sink), flushSoon_(flushSoon), context_(context) {
    sink_.batches_.fetch_add(1, std::memory_order_relaxed);
}

lineBatch::~lineBatch() {
    flush();
    sink_.batches_.fetch_sub(1, std::memory_order_relaxed);
}

void lineBatch::add(std::string_view line) {
    bool first = held_.empty();
    held_.append(line);
    // A first line this long is written at once, so it needs no flushSoon.
    if (held_.size() >= maxHeld) {
        flush();
    } else if (first) {
        flushSoon_(context_);
    }
}

void lineBatch::flush() {
    if (!held_.empty()) {
        sink_.inner_->write(held_);
        held_.clear();  // keeps its room for the next batch
    }
}

void lineBatch::flushBeforeOtherThreads() {
    // The count includes this batch, so 1 means no other is open.
    if (sink_.batches_.load(std::memory_order_relaxed) > 1) {
        flush();
    }
}

}  // namespace pellix
