/*
 * Builds the log record announcing the listen address, copying the settings into it and touching
 * no other state. AllowedPorts takes one of two shapes.
 */
#include "server/listening_record.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "logging/events.hpp"
#include "server/server_texts.hpp"

namespace pellix {

logRecord proxyListeningLog(std::string_view listenAddress, const proxyConfig& config) {
    logRecord r = events::proxyListening();
    r.Message = std::string(listeningPrefix) + std::string(listenAddress);
    r.ListenHost = config.ListenHost;
    r.ListenPort = config.ListenPort;
    r.TargetHost = config.TargetHost;
    r.DomainSuffix = config.DomainSuffix;
    if (config.AllowedPorts.Any) {
        // A lone text "*" stands for every port; otherwise the field is a list of 64-bit integers
        // in sorted order.
        r.AllowedPorts = std::string("*");
    } else {
        auto ports = config.AllowedPorts.SortedValues();
        r.AllowedPorts = std::vector<std::int64_t>(ports.begin(), ports.end());
    }
    r.HealthPath = healthCheckPath;
    return r;
}

}  // namespace pellix
