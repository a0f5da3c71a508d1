// How many event-loop threads the proxy runs (DEV_PROXY_WORKERS), and that with
// two of them two clients are served by both at once.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/test_upstream.hpp"

namespace pellix {
namespace {

// The threads of `pid`, by id.
std::vector<std::string> threadsOf(pid_t pid) {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ids.push_back(entry.path().filename().string());
    }
    return ids;
}

// The threads of `pid` once there are `expected` of them, or as many as there are
// when 5 s have passed: the threads start after the listener opens.
std::vector<std::string> threadsOnceStarted(pid_t pid, std::size_t expected) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    auto ids = threadsOf(pid);
    while (ids.size() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        ids = threadsOf(pid);
    }
    return ids;
}

// Nanoseconds thread `tid` of `pid` has run so far.
long long runTimeOf(pid_t pid, const std::string& tid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

std::size_t usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

TEST(workers, oneThreadUnlessTheEnvironmentAsksForMore) {
    struct Case {
        std::string_view name;
        environmentList env;
        std::size_t threads;
    };
    const Case cases[] = {
        {"unset", {}, 1},
        {"empty counts as unset", {{"DEV_PROXY_WORKERS", ""}}, 1},
        {"three", {{"DEV_PROXY_WORKERS", "3"}}, 3},
        {"0: one per CPU the process may run on", {{"DEV_PROXY_WORKERS", "0"}}, usableCpus()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxyProcess proxy({.Args = {"-allow-any-host"}, .Env = c.env});
        ASSERT_TRUE(proxy.ready()) << proxy.failure();
        EXPECT_EQ(threadsOnceStarted(proxy.pid(), c.threads).size(), c.threads);
        std::this_thread::sleep_for(100ms);  // and no more come
        EXPECT_EQ(threadsOf(proxy.pid()).size(), c.threads);
    }
}

TEST(workers, twoThreadsServeTwoClientsAtOnce) {
    testUpstream upstream([](const httpRequest&) {
        httpResponse r{http::status::ok, 11};
        r.body() = "ok";
        return r;
    });
    proxyProcess proxy({.Args = {"-domain-suffix", "localhost", "-allowed-ports", std::to_string(upstream.port())},
                        .Env = {{"DEV_PROXY_WORKERS", "2"}}});
    ASSERT_TRUE(proxy.ready()) << proxy.failure();
    auto threads = threadsOnceStarted(proxy.pid(), 2);
    ASSERT_EQ(threads.size(), 2u);
    std::map<std::string, long long> before;
    for (const auto& tid : threads) {
        before[tid] = runTimeOf(proxy.pid(), tid);
    }

    // Connections are handed to the threads in turn: one client each.
    httpConnection clients[2];
    for (auto& client : clients) {
        ASSERT_FALSE(client.connect(proxy.host(), proxy.port()));
    }
    const std::string host = std::to_string(upstream.port()) + ".localhost";
    for (int i = 0; i < 300; ++i) {
        for (auto& client : clients) {
            ASSERT_FALSE(client.send(makeRequest(http::verb::get, "/", host)));
        }
        for (auto& client : clients) {
            auto response = client.readResponse();
            ASSERT_TRUE(response) << response.error().text;
            ASSERT_EQ(response.value().body(), "ok");
        }
    }

    // Each thread did a good share of the work.
    long long total = 0;
    std::map<std::string, long long> ran;
    for (const auto& tid : threads) {
        ran[tid] = runTimeOf(proxy.pid(), tid) - before[tid];
        total += ran[tid];
    }
    for (const auto& [tid, ns] : ran) {
        EXPECT_GT(ns * 4, total) << "thread " << tid << " ran " << ns << " ns of " << total;
    }
}

}  // namespace
}  // namespace pellix
