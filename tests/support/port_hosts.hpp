#pragma once
#include <string>
#include <vector>

#include "tests/support/proxy_process.hpp"

namespace pellix {

// "<port>.localhost": the Host under which a proxy started with optionsFor reaches
// 127.0.0.1:<port>.
std::string portHost(int port);

// Proxy options (-domain-suffix localhost, -allowed-ports) under which portHost(p)
// routes to 127.0.0.1:p for each of `ports`, and no other port is allowed.
proxyOptions optionsFor(const std::vector<int>& ports);

}  // namespace pellix
