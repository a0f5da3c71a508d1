#pragma once
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/proxy_config.hpp"

namespace pellix {

// Looks an environment variable up: its value, or nullopt when it is not set.
using envLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the flags (arguments without the program name) with defaults from the
// environment into a validated configuration. A help request is the error of kind
// helpRequested. When hasHelpArg(arguments) the parser writes its usage text (and
// error line) to `helpOut`; otherwise it writes nothing anywhere. Never throws.
Result<proxyConfig> readConfig(const std::vector<std::string>& arguments, const envLookup& environment,
                               std::ostream& helpOut);

// A TCP port 1..65535 from trimmed decimal text; the error names `name`.
Result<int> parsePort(std::string_view value, std::string_view name);
// "*" or a comma-separated list of ports; the error names `name`.
Result<allowedPorts> parseAllowedPorts(std::string_view value, std::string_view name);
// The thread count of DEV_PROXY_WORKERS: trimmed decimal digits, 0 to maxWorkers.
Result<int> parseWorkers(std::string_view value);
// The MiB of DEV_PROXY_INSPECT_MB: trimmed decimal digits, 0 to maxInspectMB.
Result<int> parseInspectMB(std::string_view value);
// True exactly for "true" in any case, surrounding white space ignored.
bool parseBoolean(std::string_view value);
// True when any argument is exactly "-h" or "--help".
bool hasHelpArg(const std::vector<std::string>& arguments);
// True when normalizeHost(host) is "127.0.0.1", "localhost" or "::1".
bool isLoopbackHost(std::string_view host);
// The host normal form: trimmed, lower case, one trailing dot and brackets or a
// port removed. Pure; cannot fail.
std::string normalizeHost(std::string_view text);

}  // namespace pellix
