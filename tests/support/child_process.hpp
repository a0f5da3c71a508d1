#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/sanitizer_reports.hpp"

namespace pellix {

// The complete environment of a child, as name/value pairs; nothing is inherited
// (only a sanitized test run adds its sanitizer options, see sanitizerReports).
using environmentList = std::vector<std::pair<std::string, std::string>>;

// What a child has written so far and whether its pipes have ended.
struct childOutput {
    std::string Stdout;
    std::string Stderr;
    bool Closed = false;  // both pipes reached end of file
};

// A program run with posix_spawn (no shell): stdin from /dev/null, stdout and
// stderr captured through pipes by a reader thread, no descriptor of ours leaked
// into it. The destructor kills it with SIGKILL and reaps it; nothing else signals
// it. In a sanitized test run its sanitizer reports go to files (see
// sanitizerReports), and once it is reaped, by a wait or a kill, any report it left
// fails the running test with the report's text. Waits never block longer than
// their deadline. Not copyable; the methods may be called from one test thread.
class childProcess {
public:
    childProcess(const std::string& path, const std::vector<std::string>& args, const environmentList& env);
    ~childProcess();
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    // Empty when the program was started; otherwise why not.
    const std::optional<std::string>& startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    // A copy of the output so far.
    childOutput output() const;
    // Waits until `done` holds for the output (checked under the lock at every
    // change) or the deadline passes; returns whether it held.
    bool waitFor(const std::function<bool(const childOutput&)>& done, std::chrono::milliseconds deadline) const;
    // Waits until the child exits (its pipes end) and reaps it. Result: the exit
    // code, or minus the signal number that ended it; empty after the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline);
    // True while the child has not exited.
    bool running();
    // SIGKILL and reap; safe to call more than once.
    void kill();

private:
    void readLoop();
    bool reap(int options);

    std::string path_;
    sanitizerReports reports_;
    pid_t pid_ = -1;
    std::optional<std::string> startError_;
    std::optional<int> status_;
    int outFd_ = -1;
    int errFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    childOutput output_;
    std::thread reader_;
};

}  // namespace pellix
