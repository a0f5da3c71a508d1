#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_sink.hpp"

namespace pellix {

// A log sink for tests: keeps the lines in the order they were written, from any
// number of threads.
class memorySink final : public logSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    // A copy of the lines written so far.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace pellix
