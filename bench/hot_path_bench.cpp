// Per-request pure work on the forwarding path: host normal form, target
// resolution, the upstream request head and the log line; then a request's whole
// log call, its write included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/host_port.hpp"
#include "config/read_config.hpp"
#include "forward/request_head.hpp"
#include "logging/events.hpp"
#include "logging/log_line.hpp"
#include "logging/logger.hpp"
#include "logging/timestamp.hpp"
#include "routing/host_route.hpp"
#include "routing/resolve_target.hpp"

namespace pellix {
namespace {

proxyConfig benchConfig() {
    proxyConfig c;
    c.ListenHost = "127.0.0.1";
    c.ListenPort = 18787;
    c.TargetHost = "127.0.0.1";
    c.DomainSuffix = "dev.example.com";
    c.AllowedPorts = parseAllowedPorts("3000,5173,8000,8080", "DEV_PROXY_ALLOWED_PORTS").value();
    return c;
}

incomingRequest browserRequest() {
    incomingRequest r;
    r.Method = "GET";
    r.Path = r.EscapedPath = "/src/main.tsx";
    r.RawQuery = "t=1700000000000";
    r.HasQuery = true;
    r.Host = "5173.dev.example.com";
    r.RemoteAddr = "127.0.0.1:53422";
    for (auto [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"},
             {"accept", "*/*"},
             {"accept-encoding", "gzip, deflate, br"},
             {"accept-language", "en-US,en;q=0.9"},
             {"cookie", "CF_Authorization=eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.e30.sig"},
             {"cf-access-authenticated-user-email", "dev@example.com"},
             {"x-forwarded-for", "203.0.113.7"},
             {"referer", "https://5173.dev.example.com/"},
         }) {
        r.Header.add(name, value);
    }
    return r;
}

void BM_normalizeHost(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(normalizeHost("P5173.Dev.Example.com:443"));
    }
}
BENCHMARK(BM_normalizeHost);

void BM_resolveTarget(benchmark::State& state) {
    auto config = benchConfig();
    for (auto _ : state) {
        benchmark::DoNotOptimize(resolveTarget("5173.dev.example.com", config));
    }
}
BENCHMARK(BM_resolveTarget);

// A thread's route of a request whose Host is the last one's (a kept-alive
// connection's next request), and for comparison one whose Host changes every
// time: both tests and the address each time.
void BM_routeFor(benchmark::State& state) {
    auto config = benchConfig();
    hostRoutes routes;
    const char* hosts[] = {"5173.dev.example.com", "3000.dev.example.com"};
    bool alternate = state.range(0) != 0;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&routes.of(hosts[alternate ? i++ % 2 : 0], config));  // the route, by its address
    }
}
BENCHMARK(BM_routeFor)->ArgName("changingHost")->Arg(0)->Arg(1);

void BM_requestHead(benchmark::State& state) {
    auto config = benchConfig();
    auto request = browserRequest();
    for (auto _ : state) {
        benchmark::DoNotOptimize(requestHead(request, formatHostPort(config.TargetHost, 5173), {}));
    }
}
BENCHMARK(BM_requestHead);

logRecord proxiedRecord() {
    logRecord r = events::requestProxied();
    r.Host = "5173.dev.example.com";
    r.Method = "GET";
    r.Path = "/src/main.tsx?t=1700000000000";
    r.Status = 200;
    r.DurationMs = 3;
    r.TargetHost = "127.0.0.1";
    r.TargetPort = 5173;
    return r;
}

void BM_encodeLogLine(benchmark::State& state) {
    logRecord r = proxiedRecord();
    completeLogRecord(r, systemNow());
    for (auto _ : state) {
        benchmark::DoNotOptimize(encodeLogLine(r));
    }
}
BENCHMARK(BM_encodeLogLine);

void BM_completeLogRecord(benchmark::State& state) {
    for (auto _ : state) {
        logRecord r = events::requestProxied();
        completeLogRecord(r, systemNow());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_completeLogRecord);

void BM_formatTimestamp(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatTimestamp(systemNow()));
    }
}
BENCHMARK(BM_formatTimestamp);

// A request's whole log call: the record filled, completed, encoded and written
// to /dev/null.
void BM_logRequest(benchmark::State& state) {
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    proxyLogger logger(std::make_shared<fdSink>(devNull));
    for (auto _ : state) {
        logRecord r = proxiedRecord();
        logger(r);
    }
    ::close(devNull);
}
BENCHMARK(BM_logRequest);

}  // namespace
}  // namespace pellix

BENCHMARK_MAIN();
