#pragma once
#include <optional>
#include <vector>

#include "config/proxy_config.hpp"
#include "ports/port_list.hpp"
#include "ports/socket_owners.hpp"

namespace pellix {

// The ports of `config` and whether each is listening now, read from the kernel's
// table of listening sockets, with the owners' names where `owners` can see
// them. nullopt where the table cannot tell: a target off this machine, or no
// /proc; then a connect must.
std::optional<std::vector<portState>> portStatesOnThisMachine(const proxyConfig& config, socketOwners& owners);

}  // namespace pellix
