#include "ports/loopback_family.hpp"

#include "accessdemo/text_replacer.hpp"
#include "ports/ports_texts.hpp"

namespace pellix {

std::optional<std::string> otherFamilyListener(int port, const std::vector<listeningSocket>& sockets,
                                               const std::vector<ipBytes>& targets) {
    auto other = otherLoopbackFamily(targets);
    if (other.empty()) {
        return std::nullopt;
    }
    const listeningSocket* found = nullptr;
    for (const listeningSocket& s : sockets) {
        if (s.Port != port) {
            continue;
        }
        // A socket that reaches the target settles the matter even after one of the other family
        // was met, so the loop runs on after a find.
        if (listensFor(s.Address, targets)) {
            return std::nullopt;
        }
        if (!found && listensFor(s.Address, other)) {
            found = &s;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    return addressText(found->Address);
}

std::string otherFamilyHint(std::string_view address, std::string_view targetHost) {
    const replacement values[] = {{"{address}", address}, {"{target}", targetHost}};
    return replaceAll(otherFamilyHintText, values);
}

std::vector<std::string> otherFamilyFixes(std::string_view targetHost) {
    const replacement values[] = {{"{target}", targetHost}};
    return {replaceAll(startOnTargetFixText, values), std::string(targetLocalhostFixText)};
}

std::optional<std::string> loopbackFamilyHint(const proxyConfig& config, int port) {
    auto targets = localTargetAddresses(config.TargetHost);
    // Asked before the table is read, which spares the kernel query when no hint is possible.
    if (otherLoopbackFamily(targets).empty()) {
        return std::nullopt;
    }
    auto table = readListeningSockets();
    if (!table) {
        return std::nullopt;
    }
    auto address = otherFamilyListener(port, *table, targets);
    if (!address) {
        return std::nullopt;
    }
    return otherFamilyHint(*address, config.TargetHost);
}

}  // namespace pellix
