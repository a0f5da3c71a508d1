#include "server/health.hpp"

#include "common/json_string.hpp"
#include "logging/events.hpp"

namespace pellix {

bool isHealthRequest(const incomingRequest& request) {
    return (request.Method == "GET" || request.Method == "HEAD") && request.Path == healthCheckPath;
}

std::string healthResponseBody(const proxyConfig& config) {
    std::string out = "{\"allowedPorts\":";
    if (config.AllowedPorts.Any) {
        out += "\"*\"";
    } else {
        out += '[';
        bool first = true;
        for (int port : config.AllowedPorts.SortedValues()) {
            if (!first) {
                out += ',';
            }
            first = false;
            out += std::to_string(port);
        }
        out += ']';
    }
    out += ",\"domainSuffix\":";
    appendJSONString(out, config.DomainSuffix, true);
    out += ",\"ok\":true,\"proxy\":{\"host\":";
    appendJSONString(out, config.ListenHost, true);
    out += ",\"port\":";
    out += std::to_string(config.ListenPort);
    out += "},\"target\":{\"host\":";
    appendJSONString(out, config.TargetHost, true);
    out += "}}";
    return out;
}

task<void> writeHealthResponse(clientConnection& client, const incomingRequest& request, const proxyConfig& config) {
    std::string body = healthResponseBody(config);
    client.response().header().set(http::field::content_type, healthContentType);
    client.response().header().set(http::field::content_length, std::to_string(body.size()));
    co_await client.response().writeWhole(200, body, request.Method != "HEAD");
}

logRecord proxyListeningLog(std::string_view listenAddress, const proxyConfig& config) {
    logRecord r = events::proxyListening();
    r.Message = std::string(listeningPrefix) + std::string(listenAddress);
    r.ListenHost = config.ListenHost;
    r.ListenPort = config.ListenPort;
    r.TargetHost = config.TargetHost;
    r.DomainSuffix = config.DomainSuffix;
    if (config.AllowedPorts.Any) {
        r.AllowedPorts = std::string("*");
    } else {
        auto ports = config.AllowedPorts.SortedValues();
        r.AllowedPorts = std::vector<std::int64_t>(ports.begin(), ports.end());
    }
    r.HealthPath = healthCheckPath;
    return r;
}

}  // namespace pellix
