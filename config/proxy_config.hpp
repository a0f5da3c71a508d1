#pragma once
#include <memory>
#include <string>
#include <vector>

namespace pellix {

// The upstream ports that requests may reach.
struct allowedPorts {
    bool Any = false;  // every port 1..65535; Ports is then null
    // Ascending, without duplicates; shared read-only by every copy of the config.
    std::shared_ptr<const std::vector<int>> Ports;

    // The allowed ports ascending; empty when Any.
    std::vector<int> SortedValues() const;
    // "*" when Any, else the ports ascending joined by ",".
    std::string String() const;
    bool contains(int port) const;
};

// The validated configuration; read-only once readConfig has returned it.
struct proxyConfig {
    std::string ListenHost;
    int ListenPort = 0;
    std::string TargetHost;
    std::string DomainSuffix;
    bool AllowAnyHost = false;
    bool AllowNonLoopbackTarget = false;
    allowedPorts AllowedPorts;
    // Event-loop threads (DEV_PROXY_WORKERS); 0: one per CPU the process may run on.
    int Workers = 1;
    // MiB of memory for the record of recent exchanges (DEV_PROXY_INSPECT_MB); 0: none is kept.
    int InspectMB = 16;
};

}  // namespace pellix
