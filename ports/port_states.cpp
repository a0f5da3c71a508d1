/*
 * Joins the socket table, the allow-list and the owners' names into the states of a target on this
 * machine.
 */
#include "ports/port_states.hpp"

namespace pellix {

std::optional<std::vector<portState>> portStatesOnThisMachine(const proxyConfig& config, socketOwners& owners) {
    auto targets = localTargetAddresses(config.TargetHost);
    if (targets.empty()) {
        return std::nullopt;
    }
    auto table = readListeningSockets();
    if (!table) {
        return std::nullopt;
    }
    std::vector<listeningSocket> holders;
    auto states = portStatesFromTable(config.AllowedPorts, *table, targets, holders);
    auto names = owners.names(holders);
    std::size_t next = 0;
    // names has one entry per listening port, in order, so next moves on for those alone: with
    // 3000 and 5173 listening and 4000 silent, they take names[0] and names[1].
    for (portState& state : states) {
        if (state.Listening) {
            state.Process = std::move(names[next++]);
        }
    }
    return states;
}

}  // namespace pellix
