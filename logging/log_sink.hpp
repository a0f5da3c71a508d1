#pragma once
#include <memory>
#include <mutex>
#include <string_view>

namespace pellix {

// Where log lines go. Each call hands over whole lines, each with its line feed
// (one, or a batch of them: see lineBatch); a sink may be written from any number
// of threads at once and never splits or interleaves lines. Writing never throws and never reports failure: a line that
// cannot be written is lost.
class logSink {
public:
    virtual ~logSink() = default;
    virtual void write(std::string_view line) = 0;
};

// Writes each call's lines to a descriptor it does not own, in one write where
// the descriptor takes them whole; a short write is finished and EINTR retried,
// so a line is never left half written unless the descriptor fails. Blocks while
// the descriptor does.
class fdSink final : public logSink {
public:
    explicit fdSink(int fd) : fd_(fd) {}
    void write(std::string_view line) override;

private:
    int fd_;
    std::mutex mutex_;  // one call's lines at a time on the descriptor
};

// The process's sink on standard output, the same one on every call: a
// batchingSink, so a thread with a lineBatch open writes its lines in batches.
std::shared_ptr<logSink> stdoutSink();

}  // namespace pellix
