#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace pellix {

// The settings of the proxy. Each one is a command-line flag whose default comes
// from its environment variable when that is set and not empty, else from the
// built-in value. readConfig defines the flags and consults the environment in the
// order of this table.
enum class settingKind { text, boolean };

struct setting {
    std::string_view Flag;
    settingKind Kind = settingKind::text;
    std::string_view Env;
    std::string_view Default;  // built-in default of a text flag; a boolean's is false
    std::string_view Usage;
};

enum settingIndex : std::size_t {
    hostSetting,
    portSetting,
    targetHostSetting,
    domainSuffixSetting,
    allowedPortsSetting,
    allowAnyHostSetting,
    allowNonLoopbackTargetSetting,
    settingCount,
};

inline constexpr std::array<setting, settingCount> configSettings{{
    {"host", settingKind::text, "DEV_PROXY_HOST", "127.0.0.1", "proxy listen host"},
    {"port", settingKind::text, "DEV_PROXY_PORT", "18787", "proxy listen port"},
    {"target-host", settingKind::text, "DEV_PROXY_TARGET_HOST", "127.0.0.1", "upstream target host"},
    {"domain-suffix", settingKind::text, "DEV_PROXY_DOMAIN_SUFFIX", "", "required dev host suffix"},
    {"allowed-ports", settingKind::text, "DEV_PROXY_ALLOWED_PORTS", "3000,5173,8000,8080",
     "comma-separated allowed upstream ports, or *"},
    {"allow-any-host", settingKind::boolean, "DEV_PROXY_ALLOW_ANY_HOST", "", "allow any Host suffix"},
    {"allow-non-loopback-target", settingKind::boolean, "DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET", "",
     "allow non-loopback upstream target host"},
}};

// The number of event-loop threads: read from the environment only, with no flag,
// so the flag set and its usage text stay as they are. Unset or empty: one
// thread, which on a machine where the browser and the dev server need every
// core costs the least CPU per page load (docs/benchmarks.md); 0: one per CPU
// the process may run on; otherwise that many, up to maxWorkers.
inline constexpr std::string_view workersEnv = "DEV_PROXY_WORKERS";
inline constexpr int defaultWorkers = 1;
inline constexpr int maxWorkers = 1024;
inline constexpr std::string_view workersRangeText =
    "DEV_PROXY_WORKERS must be 0 (one thread per CPU) or a number of threads from 1 to 1024";

// The memory of the record of recent exchanges that the inspector shows, in MiB:
// read from the environment only, like the thread count. Unset or empty: the
// default; 0 keeps no record.
inline constexpr std::string_view inspectMBEnv = "DEV_PROXY_INSPECT_MB";
inline constexpr int defaultInspectMB = 16;
inline constexpr int maxInspectMB = 4096;
inline constexpr std::string_view inspectMBRangeText =
    "DEV_PROXY_INSPECT_MB must be 0 (no record) or a number of MiB from 1 to 4096";

// The name of the flag set; it heads the usage text.
inline constexpr std::string_view flagSetName = "ruma-pellix-proxy";

// The host names that count as loopback, compared byte for byte after normalizeHost.
inline constexpr std::array<std::string_view, 3> loopbackHosts{"127.0.0.1", "localhost", "::1"};

// Validation texts. The port texts follow the label of the value they judge.
inline constexpr std::string_view portRangeSuffix = " must be a TCP port between 1 and 65535";
inline constexpr std::string_view noPortSuffix = " must contain at least one port";
inline constexpr std::string_view anyPortText = "*";
inline constexpr std::string_view listenHostEmptyText = "DEV_PROXY_HOST must not be empty";
inline constexpr std::string_view targetHostEmptyText = "DEV_PROXY_TARGET_HOST must not be empty";
inline constexpr std::string_view domainSuffixRequiredText =
    "DEV_PROXY_DOMAIN_SUFFIX is required, for example dev.example.com";
inline constexpr std::string_view targetNotLoopbackText =
    "DEV_PROXY_TARGET_HOST must be loopback unless DEV_PROXY_ALLOW_NON_LOOPBACK_TARGET=true";

}  // namespace pellix
