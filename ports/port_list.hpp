#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/proxy_config.hpp"
#include "ports/listening_sockets.hpp"

namespace pellix {

enum class listeningProbe {
    socketTable,  // the kernel's table of listening sockets, for a target on this machine
    connect,      // a TCP connect with a short limit, for any other target
};

// One port of the list and what was found of it.
struct portState {
    int Port = 0;
    bool Listening = false;
    std::string Process;  // the listening process's short name, "" when not seen
    // Not listening, yet a socket on the port listens on the loopback address of the
    // other family than the target's: that address ("::1"); "" otherwise.
    std::string OtherFamilyAddress;
};

// The ports of the allow-list in order, each listening when a socket of `sockets`
// on that port takes connections to one of `targets` (listensFor), else with the
// address of a socket of the other loopback family where there is one
// (otherFamilyListener). With every port allowed, the ports that something
// listens on for either, ascending. `holders` gets,
// for each listening port, the socket found for it (the first in `sockets`), in
// the same order. Pure.
std::vector<portState> portStatesFromTable(const allowedPorts& allowed, const std::vector<listeningSocket>& sockets,
                                           const std::vector<ipBytes>& targets,
                                           std::vector<listeningSocket>& holders);

// The list as one request sees it.
struct portList {
    std::string Suffix;      // the configured domain suffix; "" gives no links
    std::string TargetHost;  // where the ports are
    listeningProbe Probe = listeningProbe::socketTable;
    std::string Scheme = "http";  // of the links
    std::string HostPort;         // ":<port>" of the request's Host, or ""
    std::vector<portState> Ports;
};

// "https" when the first item of X-Forwarded-Proto is https (any case), else
// "http": the field comes from outside, so no other scheme reaches a link. Pure.
std::string_view linkScheme(std::string_view forwardedProto);

// ":<port>" when `host`, a Host value as received, ends in a port (1 to 65535),
// else "". Pure.
std::string hostPortOf(std::string_view host);

// The two addresses of a port: <scheme>://<port>.<suffix><hostPort>/ and the
// same with p<port>; none without a suffix. Pure.
std::vector<std::string> portLinks(const portList& list, int port);

// The JSON answer, compact, '<', '>' and '&' escaped (docs/ports.md):
// {"suffix":..,"target":..,"probe":..,"ports":[{"port":..,"listening":..,
// "process":..,"hint":..,"fixes":[..],"links":[..]}]}, "process" only where a name
// was seen, "hint" and "fixes" only where OtherFamilyAddress is set. Pure.
std::string portListJSON(const portList& list);

}  // namespace pellix
