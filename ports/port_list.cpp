/*
 * Turns a table of listening sockets and the allow-list into one state per port, and a finished
 * list into links and JSON. The states come from portStatesFromTable, the links' scheme and port
 * from the request's headers through linkScheme and hostPortOf; portLinks and portListJSON then
 * read the assembled portList. Nothing is kept between calls, and a missing or malformed header
 * falls back to http or to no port.
 */
#include "ports/port_list.hpp"

#include <algorithm>

#include "common/host_port.hpp"
#include "common/json_string.hpp"
#include "common/text.hpp"
#include "ports/loopback_family.hpp"
#include "ports/ports_texts.hpp"

namespace pellix {
namespace {

const listeningSocket* socketFor(int port, const std::vector<listeningSocket>& sockets,
                                 const std::vector<ipBytes>& targets) {
    for (const listeningSocket& s : sockets) {
        if (s.Port == port && listensFor(s.Address, targets)) {
            return &s;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<portState> portStatesFromTable(const allowedPorts& allowed, const std::vector<listeningSocket>& sockets,
                                           const std::vector<ipBytes>& targets,
                                           std::vector<listeningSocket>& holders) {
    std::vector<int> ports;
    // With every port allowed, the table itself names the ports. One port can have several
    // sockets, so the list is sorted first, as unique drops adjacent repeats alone: 5173, 3000,
    // 5173 becomes 3000, 5173. With neither Any nor Ports set the list stays empty.
    if (allowed.Any) {
        auto other = otherLoopbackFamily(targets);
        for (const listeningSocket& s : sockets) {
            if (listensFor(s.Address, targets) || listensFor(s.Address, other)) {
                ports.push_back(s.Port);
            }
        }
        std::sort(ports.begin(), ports.end());
        ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    } else if (allowed.Ports) {
        ports = *allowed.Ports;
    }
    std::vector<portState> states;
    states.reserve(ports.size());
    for (int port : ports) {
        const listeningSocket* holder = socketFor(port, sockets, targets);
        states.push_back({.Port = port, .Listening = holder != nullptr, .Process = {}, .OtherFamilyAddress = {}});
        // holders grows by exactly one entry per listening port, in the order of states; the
        // caller relies on this to hand process names back by position. The other family is
        // searched when no socket reaches the target.
        if (holder) {
            holders.push_back(*holder);
        } else if (auto address = otherFamilyListener(port, sockets, targets)) {
            states.back().OtherFamilyAddress = std::move(*address);
        }
    }
    return states;
}

// Proxies in a chain may append to the field, so the text before the first comma counts: "HTTPS,
// http" gives https, and an empty field gives http.
std::string_view linkScheme(std::string_view forwardedProto) {
    std::string_view first = trimSpace(forwardedProto.substr(0, forwardedProto.find(',')));
    return equalsIgnoreAsciiCase(first, "https") ? "https" : "http";
}

std::string hostPortOf(std::string_view host) {
    auto split = splitHostPort(trimSpace(host));
    // At most five digits keep the number at 99999 or less, so the int below cannot overflow
    // before the range is checked. It is printed anew at the end, so a port text of 08080 gives
    // ":8080".
    if (!split || split->Port.empty() || split->Port.size() > 5) {
        return {};
    }
    int port = 0;
    for (char ch : split->Port) {
        if (ch < '0' || ch > '9') {
            return {};
        }
        port = port * 10 + (ch - '0');
    }
    if (port < 1 || port > 65535) {
        return {};
    }
    return ":" + std::to_string(port);
}

std::vector<std::string> portLinks(const portList& list, int port) {
    if (list.Suffix.empty()) {
        return {};
    }
    std::vector<std::string> links;
    // For port 5173, suffix dev.test and HostPort ":8080" the hosts are 5173.dev.test:8080 and
    // p5173.dev.test:8080. The order matters: the page shows the first.
    for (std::string_view prefix : {"", "p"}) {
        links.push_back(list.Scheme + "://" + std::string(prefix) + std::to_string(port) + "." + list.Suffix +
                        list.HostPort + "/");
    }
    return links;
}

std::string portListJSON(const portList& list) {
    std::string out = "{\"suffix\":";
    appendJSONString(out, list.Suffix, true);
    out += ",\"target\":";
    appendJSONString(out, list.TargetHost, true);
    out += ",\"probe\":";
    appendJSONString(out, list.Probe == listeningProbe::socketTable ? socketTableProbeName : connectProbeName);
    out += ",\"ports\":[";
    bool firstPort = true;
    for (const portState& p : list.Ports) {
        out += firstPort ? "{\"port\":" : ",{\"port\":";
        firstPort = false;
        out += std::to_string(p.Port);
        out += p.Listening ? ",\"listening\":true" : ",\"listening\":false";
        if (!p.Process.empty()) {
            out += ",\"process\":";
            appendJSONString(out, p.Process, true);
        }
        if (!p.OtherFamilyAddress.empty()) {
            out += ",\"hint\":";
            appendJSONString(out, otherFamilyHint(p.OtherFamilyAddress, list.TargetHost), true);
            out += ",\"fixes\":[";
            bool firstFix = true;
            for (const std::string& fix : otherFamilyFixes(list.TargetHost)) {
                if (!firstFix) {
                    out += ',';
                }
                firstFix = false;
                appendJSONString(out, fix, true);
            }
            out += ']';
        }
        out += ",\"links\":[";
        bool firstLink = true;
        for (const std::string& link : portLinks(list, p.Port)) {
            if (!firstLink) {
                out += ',';
            }
            firstLink = false;
            appendJSONString(out, link, true);
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

}  // namespace pellix
