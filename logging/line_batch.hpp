#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "logging/log_sink.hpp"

namespace pellix {

class lineBatch;

// A sink whose lines, on a thread that has a lineBatch open on it, are held in
// that batch and written with the batch's other lines; on any other thread they
// go straight to `inner`.
class batchingSink final : public logSink {
public:
    explicit batchingSink(std::shared_ptr<logSink> inner) : inner_(std::move(inner)) {}
    void write(std::string_view line) override;

private:
    friend class lineBatch;
    std::shared_ptr<logSink> inner_;
    std::atomic<int> batches_{0};  // open on it, one per thread at most
};

// The lines one thread completes while it runs the work that is ready, written
// to the sink together, with one write, before the thread waits for more: under
// load the log costs a fraction of a write per request (bench/syscalls.sh).
//
// Opened on the thread whose lines it gathers, and open on that thread until it
// is destroyed there. The first line of each batch calls `flushSoon`, which must
// arrange for flush() to run on this thread before it next waits for events
// (the server posts it to the thread's event loop), so a line is never held
// while the thread is idle. Lines keep their order; a batch that grows past
// `maxHeld` is written at once.
class lineBatch {
public:
    using flushHook = void (*)(void* context);

    lineBatch(batchingSink& sink, flushHook flushSoon, void* context);
    ~lineBatch();  // writes what is held
    lineBatch(const lineBatch&) = delete;
    lineBatch& operator=(const lineBatch&) = delete;

    void add(std::string_view line);
    void flush();
    // Flushes the calling thread's open batch, if it has one.
    static void flushCurrent();
    // The same when other threads hold lines for the same sink too. A client
    // that saw one connection close and goes on with another, which another
    // thread may serve, must find the first one's lines out already; lines
    // that one thread holds keep their order without it (bench/newconn.sh,
    // one write per connection less on a single thread).
    static void flushCurrentBeforeOtherThreads();
    bool targets(const batchingSink& sink) const { return &sink_ == &sink; }

private:
    static constexpr std::size_t maxHeld = 64 * 1024;

    batchingSink& sink_;
    flushHook flushSoon_;
    void* context_;
    lineBatch* outer_;  // the batch this one hides while open, normally none
    std::string held_;
};

}  // namespace pellix
