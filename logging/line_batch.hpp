#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_sink.hpp"

namespace pellix {

// A sink threads may gather lines for in a lineBatch each. It writes every line
// it is handed straight to `inner`; it only counts the batches open on it.
class batchingSink final : public logSink {
public:
    explicit batchingSink(std::shared_ptr<logSink> inner) : inner_(std::move(inner)) {}
    void write(std::string_view line) override { inner_->write(line); }

private:
    friend class lineBatch;
    std::shared_ptr<logSink> inner_;
    std::atomic<int> batches_{0};  // open on it
};

// The lines one thread completes while it runs the work that is ready, written
// to the sink together, with one write, before the thread waits for more: under
// load the log costs a fraction of a write per request (bench/syscalls.sh).
//
// Held by the thread whose lines it gathers (see workerState, which lists when
// a batch is written). The first line of each batch calls `flushSoon`, which
// must arrange for flush() to run on this thread before it next waits for
// events, so a line is never held while the thread is idle. Lines keep their
// order; a batch that grows past `maxHeld` is written at once.
class lineBatch {
public:
    using flushHook = void (*)(void* context);

    lineBatch(batchingSink& sink, flushHook flushSoon, void* context);
    ~lineBatch();  // writes what is held
    lineBatch(const lineBatch&) = delete;
    lineBatch& operator=(const lineBatch&) = delete;

    void add(std::string_view line);
    void flush();
    // The same when other batches are open on the sink, which other threads
    // hold. A client that saw one connection close and goes on with another,
    // which another thread may serve, must find the first one's lines out
    // already; lines that one thread holds keep their order without it
    // (bench/newconn.sh, one write per connection less on a single thread).
    void flushBeforeOtherThreads();
    bool targets(const logSink& sink) const { return &sink_ == &sink; }

private:
    static constexpr std::size_t maxHeld = 64 * 1024;

    batchingSink& sink_;
    flushHook flushSoon_;
    void* context_;
    std::string held_;
};

}  // namespace pellix
