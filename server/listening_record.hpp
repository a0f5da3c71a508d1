#pragma once
#include <string_view>

#include "config/proxy_config.hpp"
#include "logging/log_record.hpp"

namespace pellix {

// The proxy_listening record for the listen address: the configuration the
// process serves with, written once at start. Pure.
logRecord proxyListeningLog(std::string_view listenAddress, const proxyConfig& config);

}  // namespace pellix
