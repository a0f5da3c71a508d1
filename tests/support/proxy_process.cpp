/*
 * Starts the proxy binary as a child process and watches it through its captured output.
 * runProxyToEnd covers runs that should end by themselves; proxyProcess covers a proxy that stays
 * up. The proxyProcess constructor picks a port, starts the child, waits for the first log line
 * and then polls the port, recording a failure as text instead of throwing. Later calls read the
 * same growing output, and nextLines keeps a cursor into it.
 */
#include "tests/support/proxy_process.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/time_left.hpp"

namespace pellix {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

constexpr std::string_view listeningEvent = "\"event\":\"proxy_listening\"";

// True when host:port accepts a TCP connection right now; loopback connects
// succeed or are refused at once.
bool acceptsConnections(const std::string& host, int port) {
    errorCode ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) {
        return false;
    }
    net::io_context io;
    // The connect is synchronous, so the context is never run. Each successful probe is a real
    // connection to the proxy, closed again on return.
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    return !ec;
}

}  // namespace

bool proxyBinaryChosen() {
    const char* chosen = std::getenv("PELLIX_PROXY_BINARY");
    return chosen != nullptr && *chosen != '\0';
}

// The quoted name is the environment variable, the bare one a constant from the build. A variable
// set to an empty string counts as not set.
std::string proxyBinaryPath() { return proxyBinaryChosen() ? std::getenv("PELLIX_PROXY_BINARY") : PELLIX_PROXY_BINARY; }

Result<int> freeLoopbackPort(const std::string& host) {
    errorCode ec;
    auto address = net::ip::make_address(host, ec);
    if (ec) {
        return Error{"bad address " + host + ": " + ec.message()};
    }
    net::io_context io;
    tcp::acceptor acceptor(io);
    // Port 0 lets the kernel choose, and local_endpoint reads the choice after the bind. The
    // acceptor closes on return, since the proxy could not bind the port while it is held here.
    tcp::endpoint endpoint(address, 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (ec) {
        return Error{"bind " + host + ":0: " + ec.message()};
    }
    return static_cast<int>(acceptor.local_endpoint().port());
}

std::vector<std::string> completeLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\nb" gives just "a", and a lone line feed gives one empty line.
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

processOutcome runProxyToEnd(const std::vector<std::string>& args, const environmentList& env,
                             std::chrono::milliseconds deadline) {
    processOutcome out;
    childProcess child(proxyBinaryPath(), args, env);
    if (child.startError()) {
        out.StartError = *child.startError();
        return out;
    }
    out.ExitStatus = child.waitExit(deadline);
    // Comes after the status is taken, so a run stopped here keeps an empty ExitStatus instead of
    // showing the kill signal.
    child.kill();
    // The pipes may still hold the last bytes when the deadline passed.
    child.waitFor([](const childOutput& o) { return o.Closed; }, deadline);
    auto output = child.output();
    out.Stdout = std::move(output.Stdout);
    out.Stderr = std::move(output.Stderr);
    return out;
}

proxyProcess::proxyProcess(proxyOptions options, std::chrono::milliseconds deadline) : host_(options.Host) {
    // All the waits below share this one point in time. On an early return child_ may still be
    // null, which is why the accessors test it.
    auto until = std::chrono::steady_clock::now() + deadline;
    auto port = freeLoopbackPort(host_);
    if (!port) {
        failure_ = port.error().text;
        return;
    }
    port_ = port.value();
    std::vector<std::string> args{"-host", host_, "-port", std::to_string(port_)};
    args.insert(args.end(), options.Args.begin(), options.Args.end());
    child_ = std::make_unique<childProcess>(proxyBinaryPath(), args, options.Env);
    if (child_->startError()) {
        failure_ = *child_->startError();
        return;
    }

    // Closed also ends the wait, so a proxy that dies at startup is reported at once and not after
    // the full deadline.
    bool announced = child_->waitFor(
        [](const childOutput& o) { return o.Closed || o.Stdout.find('\n') != std::string::npos; }, timeLeft(until));
    auto output = child_->output();
    auto lines = completeLines(output.Stdout);
    // The very first line must be the listening record; a different line before it counts as a
    // failure.
    if (!announced || lines.empty() || lines[0].find(listeningEvent) == std::string::npos) {
        failure_ = "no proxy_listening line within the deadline; stdout: " + output.Stdout +
                   " stderr: " + output.Stderr;
        return;
    }
    listeningLine_ = lines[0];
    // The line goes out before the listener opens: poll the port, waking early
    // when the process writes or exits.
    for (;;) {
        if (acceptsConnections(host_, port_)) {
            return;
        }
        if (timeLeft(until) <= 0ms) {
            break;
        }
        // Counts the output already seen, so only new bytes wake the wait. Testing for non-empty
        // output would be true at once, because the listening line is there, and the loop would
        // spin.
        std::size_t seen = output.Stdout.size() + output.Stderr.size();
        child_->waitFor([seen](const childOutput& o) { return o.Closed || o.Stdout.size() + o.Stderr.size() > seen; },
                        std::min(timeLeft(until), std::chrono::milliseconds(10)));
        output = child_->output();
        // A process that has ended its output is not waited for any longer.
        if (output.Closed) {
            break;
        }
    }
    failure_ = "port " + std::to_string(port_) + " does not accept connections; stderr: " + child_->output().Stderr;
}

std::vector<std::string> proxyProcess::stdoutLines() const {
    if (!child_) {
        return {};
    }
    return completeLines(child_->output().Stdout);
}

std::string proxyProcess::stderrText() const {
    if (!child_) {
        return {};
    }
    return child_->output().Stderr;
}

std::vector<std::string> proxyProcess::stderrLines(std::size_t n, std::chrono::milliseconds deadline) const {
    if (!child_) {
        return {};
    }
    // There is no cursor for stderr: n counts lines from the start of the process, and each call
    // returns them all again.
    child_->waitFor(
        [n](const childOutput& o) {
            return o.Closed || static_cast<std::size_t>(std::count(o.Stderr.begin(), o.Stderr.end(), '\n')) >= n;
        },
        deadline);
    return completeLines(child_->output().Stderr);
}

std::vector<std::string> proxyProcess::nextLines(std::size_t n, std::chrono::milliseconds deadline) {
    if (!child_) {
        return {};
    }
    // An absolute line count. With taken_ at 1 and n at 2 it waits for 3 line feeds and returns
    // the lines at index 1 and 2.
    std::size_t want = taken_ + n;
    child_->waitFor(
        [want](const childOutput& o) {
            return o.Closed || static_cast<std::size_t>(std::count(o.Stdout.begin(), o.Stdout.end(), '\n')) >= want;
        },
        deadline);
    auto lines = stdoutLines();
    std::vector<std::string> next;
    // Lines beyond want stay for the next call, even when they have already arrived.
    for (std::size_t i = taken_; i < lines.size() && i < want; ++i) {
        next.push_back(lines[i]);
    }
    // Advances by what was returned, not by n, so a line that comes after the deadline is still
    // delivered by a later call.
    taken_ += next.size();
    return next;
}

std::optional<int> proxyProcess::waitExit(std::chrono::milliseconds deadline) {
    if (!child_) {
        return std::nullopt;
    }
    return child_->waitExit(deadline);
}

}  // namespace pellix
