#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/proxy_config.hpp"
#include "ports/listening_sockets.hpp"

namespace pellix {

// The address of a socket of `sockets` on `port` that takes connections to the
// loopback address of the other family than `targets` (otherLoopbackFamily: ::1
// for an IPv4 target, 127.0.0.1 for an IPv6 one), as addressText gives it, when no
// socket on that port takes connections to `targets`. nullopt otherwise: the port
// is reached, nothing of the other family listens on it, or `targets` hold both
// families or none. Pure.
std::optional<std::string> otherFamilyListener(int port, const std::vector<listeningSocket>& sockets,
                                               const std::vector<ipBytes>& targets);

// "listening on <address> only: not reachable at <targetHost>". Pure.
std::string otherFamilyHint(std::string_view address, std::string_view targetHost);

// The two ways out, in order: "start the dev server on <targetHost>" and
// "start Pellix with -target-host localhost". Pure.
std::vector<std::string> otherFamilyFixes(std::string_view targetHost);

// The hint for `port` now, the same text the port list shows: read from the
// kernel's table as the list reads it, for the target host of `config`. nullopt
// when the port is reached or nothing of the other loopback family listens on it,
// when the target is not a loopback address of one family (a name other than
// "localhost", an address elsewhere, or "localhost", which reaches both), or
// when the table cannot be read. Does not check the allow-list. Asks the kernel
// over netlink (or reads /proc) on the calling thread; never throws; safe from
// any thread.
std::optional<std::string> loopbackFamilyHint(const proxyConfig& config, int port);

}  // namespace pellix
