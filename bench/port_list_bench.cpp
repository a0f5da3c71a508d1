// One answer of the port list with 50 ports on the allow-list, 10 of them with a
// listener of this process on 127.0.0.1: the kernel's tables read and parsed,
// the owners' names found, the JSON or the page made. "warm": the owners were
// found by an earlier answer, so each is checked by one link and its name read
// again (the steady case of a page that refreshes itself); "cold": every answer
// looks for the owners across /proc afresh (the first answer, or one after the
// listeners changed). The figure that counts is CPU time per answer.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/read_config.hpp"
#include "ports/port_list_page.hpp"
#include "ports/port_states.hpp"

namespace pellix {
namespace {

constexpr int listPorts = 50;
constexpr int liveListeners = 10;

// This process's listeners, and a config that allows their ports and 40 more.
struct fixture {
    fixture() {
        std::string allowed;
        for (int i = 0; i < listPorts; ++i) {
            int port = 0;
            if (i < liveListeners) {
                int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                socklen_t size = sizeof address;
                if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                    std::abort();
                }
                fds.push_back(fd);
                port = ntohs(address.sin_port);
            } else {
                port = 1024 + i;  // nothing of ours listens here
            }
            allowed += (allowed.empty() ? "" : ",") + std::to_string(port);
        }
        config.TargetHost = "127.0.0.1";
        config.DomainSuffix = "dev.example.com";
        config.AllowedPorts = parseAllowedPorts(allowed, "DEV_PROXY_ALLOWED_PORTS").value();
    }
    ~fixture() {
        for (int fd : fds) {
            ::close(fd);
        }
    }
    std::vector<int> fds;
    proxyConfig config;
};

portList listOf(const proxyConfig& config, socketOwners& owners) {
    portList list{.Suffix = config.DomainSuffix,
                  .TargetHost = config.TargetHost,
                  .Probe = listeningProbe::socketTable,
                  .Scheme = "https",
                  .HostPort = "",
                  .Ports = {}};
    list.Ports = portStatesOnThisMachine(config, owners).value();
    return list;
}

template <class Render>
void BM_portList_warm(benchmark::State& state, Render render) {
    fixture f;
    socketOwners owners;
    listOf(f.config, owners);
    for (auto _ : state) {
        benchmark::DoNotOptimize(render(listOf(f.config, owners)));
    }
}
BENCHMARK_CAPTURE(BM_portList_warm, json, portListJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_portList_warm, page, renderPortListPage)->Unit(benchmark::kMicrosecond);

void BM_portList_cold(benchmark::State& state) {
    fixture f;
    for (auto _ : state) {
        socketOwners owners;
        benchmark::DoNotOptimize(portListJSON(listOf(f.config, owners)));
    }
}
BENCHMARK(BM_portList_cold)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellix

BENCHMARK_MAIN();
