/*
 * Answers requests for the port list, from the socket table where that can tell and by trial
 * connections where it cannot. portListRequest classifies the request, and writePortList gathers
 * the states, renders them as JSON or HTML and writes the response. The owner cache behind
 * owners() outlives the requests, so later answers can reuse what earlier ones found.
 */
#include "ports/port_list_answer.hpp"

#include <memory>

#include "ports/port_list.hpp"
#include "ports/port_list_page.hpp"
#include "ports/port_states.hpp"
#include "ports/ports_texts.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// How long a connect may take to count as listening.
constexpr auto connectLimit = 300ms;

// Shared by every thread; it locks itself, and only these answers use it.
socketOwners& owners() {
    static socketOwners shared;
    return shared;
}

}  // namespace

// Every address the name has is tried, as the forwarder would try them in turn.
task<std::vector<portState>> probeByConnect(std::string host, std::vector<int> ports) {
    std::vector<portState> states;
    // Made before anything can fail, so a name that does not resolve still gives every port, each
    // as not listening.
    for (int port : ports) {
        states.push_back({.Port = port, .Listening = false, .Process = {}, .OtherFamilyAddress = {}});
    }
    if (ports.empty()) {
        co_return states;
    }
    auto ex = co_await net::this_coro::executor;
    tcpResolver resolver(ex);
    // The name is resolved once, with 0 as the service, because the addresses alone are used; the
    // real ports are paired with them below.
    auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, "0");
    if (resolveErr) {
        co_return states;
    }
    std::vector<net::ip::tcp::endpoint> targets;
    std::vector<std::size_t> portOf;
    // portOf leads from an attempt back to its port: three ports on two addresses make six targets
    // with portOf 0, 0, 1, 1, 2, 2.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (const auto& entry : endpoints) {
            targets.emplace_back(entry.endpoint().address(), static_cast<unsigned short>(ports[i]));
            portOf.push_back(i);
        }
    }
    // Held by shared_ptr in every handler, because a connect still pending at the time limit
    // completes after this coroutine has gone on and perhaps ended.
    struct probes {
        explicit probes(executorType ex) : timer(ex) {}
        std::vector<tcpSocket> sockets;
        std::vector<char> opened;
        std::size_t left = 0;
        steadyTimer timer;
    };
    auto shared = std::make_shared<probes>(ex);
    shared->timer.expires_after(connectLimit);
    shared->opened.assign(targets.size(), 0);
    shared->left = targets.size();
    // Reserved in full so that no socket is moved by a growing vector while its connect is
    // pending.
    shared->sockets.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        shared->sockets.emplace_back(ex);
        shared->sockets.back().async_connect(targets[i], [shared, i](errorCode ec) {
            shared->opened[i] = !ec;
            if (--shared->left == 0) {
                shared->timer.cancel();
            }
        });
    }
    // Ends at the limit, or earlier when the last attempt to finish cancels the timer; both ways
    // lead on to the same reading of opened.
    co_await shared->timer.async_wait();
    // One open address is enough for its port. Closing a socket that is still connecting completes
    // its handler with an error, which by then touches nothing but the shared state.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (shared->opened[i]) {
            states[portOf[i]].Listening = true;
        }
        errorCode ignored;
        shared->sockets[i].close(ignored);
    }
    co_return states;
}


portListAnswer portListRequest(const incomingRequest& request) {
    if (request.Method != "GET" && !request.isHead()) {
        return portListAnswer::none;
    }
    // Whole paths are compared, so "/__pellix" without the closing slash is none, and so is
    // "/__pellix/requests".
    if (request.Path == portListPath) {
        return portListAnswer::json;
    }
    if (request.Path == portPagePath) {
        return portListAnswer::page;
    }
    return portListAnswer::none;
}

task<void> writePortList(const proxyServer& server, clientConnection& client, const incomingRequest& request,
                         portListAnswer answer) {
    const proxyConfig& config = server.config;
    portList list{
        .Suffix = config.DomainSuffix,
        .TargetHost = config.TargetHost,
        .Scheme = std::string(linkScheme(request.Header.get("X-Forwarded-Proto"))),
        .HostPort = hostPortOf(request.Host),
        .Ports = {},
    };
    if (auto states = portStatesOnThisMachine(config, owners())) {
        list.Ports = std::move(*states);
    } else {
        list.Probe = listeningProbe::connect;
        list.Ports = co_await probeByConnect(config.TargetHost, config.AllowedPorts.SortedValues());
    }
    // The body is built for HEAD too, since Content-Length is taken from it. The fields must be
    // set before writeWhole sends the response.
    std::string body = answer == portListAnswer::json ? portListJSON(list) : renderPortListPage(list);
    auto& fields = client.response().header();
    fields.set(http::field::content_type, answer == portListAnswer::json ? portListContentType : portPageContentType);
    fields.set(http::field::cache_control, portListCacheControl);
    fields.set(http::field::content_length, std::to_string(body.size()));
    co_await client.response().writeWhole(200, body);
}

}  // namespace pellix
