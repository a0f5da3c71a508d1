#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tests/support/child_process.hpp"

namespace pellix {

using namespace std::chrono_literals;

// The ruma-pellix-proxy binary the tests run: PELLIX_PROXY_BINARY from the
// environment when set, else the one this tree built.
std::string proxyBinaryPath();
// True when PELLIX_PROXY_BINARY chose the binary: it may be a Release build,
// without the test-only hook of this tree's.
bool proxyBinaryChosen();

// A port that was free on host: binds host:0, reads the port and closes again.
Result<int> freeLoopbackPort(const std::string& host = "127.0.0.1");

// Splits text at line feeds into complete lines (without the line feed); a
// trailing piece without its line feed is left out.
std::vector<std::string> completeLines(const std::string& text);

// A run of the proxy binary to its end.
struct processOutcome {
    std::optional<int> ExitStatus;  // exit code, minus the signal number, or empty when the deadline passed
    std::string Stdout;
    std::string Stderr;
    std::string StartError;  // set when the binary could not be started
};

// Runs the proxy binary with exactly `args` and the complete environment `env`
// until it exits; after the deadline it is killed and ExitStatus stays empty.
// For the help request, configuration errors and listener failures.
processOutcome runProxyToEnd(const std::vector<std::string>& args, const environmentList& env = {},
                             std::chrono::milliseconds deadline = 5s);

struct proxyOptions {
    std::vector<std::string> Args = {};  // after -host and -port
    environmentList Env = {};            // the complete environment; nothing is inherited
    std::string Host = "127.0.0.1";      // the listen host, passed as -host; clients connect here
};

// A running proxy on a port that was free: started as
// `ruma-pellix-proxy -host <Host> -port <free port> <Args...>`, with exactly Env as
// its environment. The constructor waits (up to `deadline`) until the
// proxy_listening line is on stdout and the port accepts connections; ready()
// says whether it got there, failure() why not (with the process's stderr). The
// destructor kills the process with SIGKILL and reaps it. In a sanitized test run
// the proxy also gets the sanitizer options, and a report it leaves fails the
// test (see childProcess).
//
// Stdout lines are consumed through a cursor that starts after the
// proxy_listening line: nextLines(n) returns the next n log lines.
class proxyProcess {
public:
    explicit proxyProcess(proxyOptions options = {}, std::chrono::milliseconds deadline = 5s);

    bool ready() const { return !failure_; }
    std::string failure() const { return failure_.value_or(""); }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }

    // The first stdout line, the proxy_listening record (empty when not ready).
    const std::string& listeningLine() const { return listeningLine_; }
    // Every complete stdout line so far, the proxy_listening line first.
    std::vector<std::string> stdoutLines() const;
    std::string stderrText() const;
    // Every complete stderr line, once there are at least n of them, the process
    // has ended its output or the deadline has passed.
    std::vector<std::string> stderrLines(std::size_t n, std::chrono::milliseconds deadline = 5s) const;
    // The next n lines after those already taken, waiting for them up to the
    // deadline; fewer when it passes (the cursor moves past what is returned).
    std::vector<std::string> nextLines(std::size_t n = 1, std::chrono::milliseconds deadline = 5s);
    // True while the process has not exited.
    bool running() { return child_ && child_->running(); }
    // Waits for the process to exit by itself; see childProcess::waitExit.
    std::optional<int> waitExit(std::chrono::milliseconds deadline = 5s);

private:
    std::string host_;
    int port_ = 0;
    std::unique_ptr<childProcess> child_;
    std::optional<std::string> failure_;
    std::string listeningLine_;
    std::size_t taken_ = 1;
};

}  // namespace pellix
