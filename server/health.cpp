/*
 * Builds the health endpoint's JSON by hand from the configuration and sends it with status 200;
 * nothing is probed, so the answer shows settings, not whether the target responds.
 */
#include "server/health.hpp"

#include "common/json_string.hpp"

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
            // The comma goes before every port but the first: 3000 and 5173 give [3000,5173], and
            // an empty list gives [].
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

task<void> writeHealthResponse(clientConnection& client, const proxyConfig& config) {
    // The body is built first because Content-Length needs its size in bytes, and both fields are
    // set before writeWhole sends the answer.
    std::string body = healthResponseBody(config);
    client.response().header().set(http::field::content_type, healthContentType);
    client.response().header().set(http::field::content_length, std::to_string(body.size()));
    co_await client.response().writeWhole(200, body);
}

}  // namespace pellix
