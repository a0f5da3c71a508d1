/*
 * Starts a program with posix_spawn, collects its stdout and stderr on a reader thread and reaps
 * it for its exit status. The constructor makes the pipes, spawns the child and starts readLoop,
 * which updates output_ under mutex_ and notifies changed_; output and waitFor read that state
 * under the same lock. waitExit, running and kill all go through reap, which records status_ once.
 * The destructor ends the child first, then wakes and joins the reader, and closes the descriptors
 * last.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace pellix {
namespace {

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::string errnoText(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

childProcess::childProcess(const std::string& path, const std::vector<std::string>& args,
                           const environmentList& env)
    : path_(path) {
    // Starting at -1 lets the cleanup below skip pipes that were not opened, for instance the last
    // two when the second pipe2 call fails.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int wakePipe[2] = {-1, -1};
    // Close-on-exec everywhere: the child gets only the two write ends, as 1 and 2.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(wakePipe, O_CLOEXEC) != 0) {
        startError_ = errnoText("pipe", errno);
        for (int* p : {outPipe, errPipe, wakePipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        return;
    }
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    wakeRead_ = wakePipe[0];
    wakeWrite_ = wakePipe[1];

    std::vector<std::string> argStrings;
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // Holds pointers into argStrings, so it is filled only after that vector has stopped growing;
    // a reallocation would leave them dangling. envp follows the same rule.
    std::vector<char*> argv;
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env) {
        envStrings.push_back(name + "=" + value);
    }
    for (const auto& [name, value] : reports_.environment()) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copy, so 1 and 2 survive the exec while the pipe
    // descriptors themselves do not.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Sockets of the test (upstreams, clients) must not stay open in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Returns the error number instead of setting errno, hence rc in the message below.
    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must go as well, or the reader would never see end of file after the
    // child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) {
        pid_ = -1;
        startError_ = errnoText("posix_spawn " + path, rc);
        // No reader runs on this path, so Closed is set here to keep waits for it from lasting
        // until their deadline.
        output_.Closed = true;
        return;
    }
    // Started last, once the descriptors it reads are in place.
    reader_ = std::thread([this] { readLoop(); });
}

childProcess::~childProcess() {
    kill();
    if (wakeWrite_ >= 0) {
        // Ends the poll even if a descendant of the child still holds the pipes open and no end of
        // file comes.
        char stop = 0;
        [[maybe_unused]] auto n = ::write(wakeWrite_, &stop, 1);
    }
    if (reader_.joinable()) {
        // Joining comes before closing, since the reader could otherwise poll a descriptor number
        // that has been reused.
        reader_.join();
    }
    closeFd(outFd_);
    closeFd(errFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void childProcess::readLoop() {
    std::array<pollfd, 3> fds{pollfd{outFd_, POLLIN, 0}, pollfd{errFd_, POLLIN, 0}, pollfd{wakeRead_, POLLIN, 0}};
    std::array<char, 64 * 1024> buf;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // No timeout: the thread sleeps until there is output, a pipe ends or the destructor
        // writes to the wake pipe.
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents != 0) {
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            // One read per pass is enough, because poll reports the descriptor again while data
            // remains. The read happens outside the lock, so callers wait only for the append.
            ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (n > 0) {
                (i == 0 ? output_.Stdout : output_.Stderr).append(buf.data(), static_cast<std::size_t>(n));
            } else {
                fds[i].fd = -1;  // end of file (or a broken pipe): poll ignores it from now on
            }
            changed_.notify_all();
        }
    }
    // Each way out of the loop gets here, so waiters on Closed are released after a wake or a poll
    // error too.
    std::lock_guard lock(mutex_);
    output_.Closed = true;
    changed_.notify_all();
}

childOutput childProcess::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

// The predicate runs with mutex_ held and must not call output or waitFor on this object, which
// would lock it again.
bool childProcess::waitFor(const std::function<bool(const childOutput&)>& done,
                           std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return done(output_); });
}

// True means there is nothing left to wait for, including a child that never started. With
// WNOHANG, waitpid returns 0 for a child still running, which gives false.
bool childProcess::reap(int options) {
    if (pid_ < 0 || status_) {
        return true;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, options);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) {
        return false;
    }
    // Exit code 3 is stored as 3, death by SIGKILL as -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    // Reaped means done writing: whatever report it left is complete now.
    if (auto report = reports_.collect(); !report.empty()) {
        ADD_FAILURE() << path_ << " (pid " << pid_ << ", ended with " << *status_
                      << ") left sanitizer reports:\n" << report;
    }
    return true;
}

std::optional<int> childProcess::waitExit(std::chrono::milliseconds deadline) {
    if (pid_ < 0) {
        return std::nullopt;
    }
    // The pipes end when the child exits; only then is a blocking reap short.
    if (!waitFor([](const childOutput& o) { return o.Closed; }, deadline)) {
        return std::nullopt;
    }
    reap(0);
    return status_;
}

bool childProcess::running() {
    if (pid_ < 0) {
        return false;
    }
    reap(WNOHANG);
    return !status_;
}

// Does nothing once a status is stored, because the pid may by then belong to another process.
void childProcess::kill() {
    if (pid_ < 0 || status_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    reap(0);
}

}  // namespace pellix
