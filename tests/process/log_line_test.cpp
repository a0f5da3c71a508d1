// The lines a running proxy writes on stdout: the start record and request
// records, each one JSON object with its keys in the log's order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "tests/support/http_client.hpp"
#include "tests/support/json_line.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/proxy_process.hpp"

namespace pellix {
namespace {

// Runs the proxy as a child process and checks what it prints on standard output and how it ends.
// The first two tests parse JSON lines: the start record against the options given, then the
// records of refused requests in the order those were sent. The last two look at the exit, once
// after a stop signal and once when the log has no reader. A test sends requests only after the
// proxy reports ready; the last one forks its own child, because it needs a broken pipe as
// standard output.
TEST(proxyListeningLog, announcesTheConfigurationFromFlagsAndEnvironment) {
    struct Case {
        std::string name = {};
        proxyOptions options = {};
        std::vector<std::string> keys = {};
        std::string domainSuffix = {};   // when the key is there
        boost::json::value allowedPorts = {};
        std::string targetHost = "127.0.0.1";
    };
    // Without a suffix the domainSuffix key is left out altogether, not written empty, so the two
    // lists differ by that one entry.
    const std::vector<std::string> withoutSuffix{"schema",     "ts",         "level",        "event",     "message",
                                                 "listenHost", "listenPort", "targetHost", "allowedPorts", "healthPath"};
    const std::vector<std::string> withSuffix{"schema",     "ts",         "level",        "event",        "message",
                                              "listenHost", "listenPort", "targetHost",   "domainSuffix", "allowedPorts",
                                              "healthPath"};
    // The inputs are deliberately untidy, because the record must show the normalised settings:
    // "Dev.Example." becomes "dev.example", " * " becomes "*", "[::1]" loses its brackets, and
    // "8080,3000,3000" comes out sorted and without the double as 3000, 8080.
    const Case cases[] = {
        {.name = "defaults",
         .options = {.Args = {"-allow-any-host"}},
         .keys = withoutSuffix,
         .allowedPorts = {3000, 5173, 8000, 8080}},
        {.name = "flags",
         .options = {.Args = {"-domain-suffix", "Dev.Example.", "-allowed-ports", " * ", "-target-host", "[::1]"}},
         .keys = withSuffix,
         .domainSuffix = "dev.example",
         .allowedPorts = "*",
         .targetHost = "::1"},
        {.name = "environment",
         .options = {.Env = {{"DEV_PROXY_DOMAIN_SUFFIX", "dev.example"},
                             {"DEV_PROXY_ALLOWED_PORTS", "8080,3000,3000"},
                             {"DEV_PROXY_TARGET_HOST", "localhost"}}},
         .keys = withSuffix,
         .domainSuffix = "dev.example",
         .allowedPorts = {3000, 8080},
         .targetHost = "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxyProcess proxy(c.options);
        ASSERT_TRUE(proxy.ready()) << proxy.failure();
        auto line = parseJSONObject(proxy.listeningLine());
        ASSERT_TRUE(line) << line.error().text;
        const auto& o = line.value();
        EXPECT_EQ(objectKeys(o), c.keys);
        EXPECT_EQ(stringAt(o, "schema"), "pellix-proxy-log/v1");
        EXPECT_EQ(stringAt(o, "level"), "info");
        EXPECT_EQ(stringAt(o, "event"), "proxy_listening");
        EXPECT_EQ(stringAt(o, "message"), "listening on http://127.0.0.1:" + std::to_string(proxy.port()));
        EXPECT_EQ(stringAt(o, "listenHost"), "127.0.0.1");
        // A failed key check above does not stop the test, so a missing key gets as far as this
        // at(), which throws and fails the test.
        EXPECT_EQ(o.at("listenPort"), proxy.port());
        EXPECT_EQ(stringAt(o, "targetHost"), c.targetHost);
        if (!c.domainSuffix.empty()) {
            EXPECT_EQ(stringAt(o, "domainSuffix"), c.domainSuffix);
        }
        EXPECT_EQ(o.at("allowedPorts"), c.allowedPorts);
        EXPECT_EQ(stringAt(o, "healthPath"), "/__pellix/health");
    }
}

TEST(requestLog, writesOneJSONLinePerRequestWithKeysInOrder) {
    proxyProcess proxy({.Args = {"-domain-suffix", "dev.example"}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    // Rejected Hosts: logged without any upstream.
    struct Case {
        std::string host = {};
        std::string error = {};
    };
    // Each Host fails for a different reason: a foreign domain, a port outside the default
    // allow-list, and one label too many before the suffix.
    const Case cases[] = {
        {.host = "other.example", .error = "host must end with .dev.example"},
        {.host = "9999.dev.example", .error = "port 9999 is not in DEV_PROXY_ALLOWED_PORTS"},
        {.host = "a.3000.dev.example", .error = "host must be exactly <port>.<dev-domain>"},
    };
    // Each call waits for its answer before the next request goes out, so the records can be
    // matched to the cases by position below.
    for (const Case& c : cases) {
        auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/p?q=1", c.host));
        ASSERT_TRUE(got) << got.error().text;
    }
    for (const Case& c : cases) {
        auto record = takeRecord(proxy);
        ASSERT_TRUE(record) << record.error().text;
        const auto& o = record.value();
        SCOPED_TRACE(boost::json::serialize(o));
        EXPECT_EQ(logKeyOrderError(o), std::nullopt);
        EXPECT_EQ(stringAt(o, "event"), "request_rejected");
        EXPECT_EQ(stringAt(o, "host"), c.host);
        EXPECT_EQ(stringAt(o, "path"), "/p?q=1");
        EXPECT_EQ(stringAt(o, "error"), c.error);
        EXPECT_EQ(o.at("status"), 400);
    }
    auto all = proxy.stdoutLines();
    // The start record plus three rejections make four lines; a fifth would mean that some request
    // was logged twice.
    ASSERT_EQ(all.size(), 1 + std::size(cases));
    auto first = parseJSONObject(all[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(logKeyOrderError(first.value()), std::nullopt);
}

// Stopped as a service manager stops it: the lines of the requests answered are
// all on standard output, and the process ends by the signal.
TEST(requestLog, aStopSignalEndsTheProcessWithEveryLineWritten) {
    // A fresh proxy for each signal, since the previous one has ended.
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        proxyProcess proxy({.Args = {"-domain-suffix", "dev.example"}});
        ASSERT_TRUE(proxy.ready()) << proxy.failure();
        constexpr int requests = 20;
        // All twenty answers are in before the signal is sent, so no request is still open that
        // could make the line count vary.
        for (int i = 0; i < requests; ++i) {
            auto got = httpCall(proxy.host(), proxy.port(), makeRequest(http::verb::get, "/", "other.example"));
            ASSERT_TRUE(got) << got.error().text;
        }
        ASSERT_EQ(::kill(proxy.pid(), signal), 0);
        auto status = proxy.waitExit();
        ASSERT_TRUE(status);
        // Death by a signal is expected as the negated signal number, -15 for SIGTERM and -2 for
        // SIGINT; an ordinary exit with code 0 would not match.
        EXPECT_EQ(*status, -signal);
        EXPECT_EQ(proxy.stdoutLines().size(), 1u + requests);
    }
}

// The proxy ignores SIGPIPE for its sockets; a log nobody reads any more still
// ends it, as a closed standard output always has.
TEST(requestLog, aClosedStandardOutputEndsTheProcessByItsSignal) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody will read the log
    // The path and the port text are built before the fork, so the child allocates nothing and
    // goes straight to dup2, close and execve.
    std::string binary = proxyBinaryPath();
    auto port = freeLoopbackPort();
    ASSERT_TRUE(port) << port.error().text;
    std::string portText = std::to_string(port.value());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[1]);
        const char* argv[] = {binary.c_str(), "-domain-suffix", "localhost", "-port", portText.c_str(), nullptr};
        // An empty environment keeps settings of the test's own shell from reaching the proxy.
        const char* envp[] = {nullptr};
        ::execve(binary.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        ::_exit(127);
    }
    ::close(out[1]);
    // Checked only after the child's branch and the close of the write end, so a failed fork,
    // which gives -1, never reaches the wait below.
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    // At most 500 rounds of 10 ms, about five seconds. With WNOHANG waitpid gives 0 while the
    // child still runs and its pid once it has ended.
    for (int i = 0; i < 500 && done == 0; ++i) {
        done = ::waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Still running after the deadline: the child is killed and reaped before the failure is
    // reported, so it does not outlive the test.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the proxy went on without its log";
    }
    // A failed execve ends the child with exit code 127, which is not a signal and so fails here
    // with the raw status shown.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
}  // namespace pellix
