/*
 * Builds the validated configuration from the command line and the environment. An environment
 * value becomes the default of its flag, so an explicit flag overrides it; after parsing, the
 * texts pass through the port and host parsers and then the checks that combine settings. The
 * thread count and the record size come from the environment alone and are read last. The first
 * failure ends the work, and exceptions are turned into errors at the public entry.
 */
#include "config/read_config.hpp"

#include <array>
#include <exception>

#include "common/text.hpp"
#include "config/flag_set.hpp"
#include "config/settings.hpp"

namespace pellix {
namespace {

// The flag values after parsing; each slot belongs to the setting of its index,
// and only the slot of the setting's kind is used.
struct flagValues {
    // These point into the flag set's entries: they are stored before parsing, show the parsed
    // values afterwards, and are valid only while the flag set lives. Slots of the other kind stay
    // null.
    std::array<const std::string*, settingCount> text{};
    std::array<const bool*, settingCount> boolean{};
};

Result<proxyConfig> readConfigOrFail(const std::vector<std::string>& arguments, const envLookup& environment,
                                     std::ostream& helpOut) {
    flagSet flags{std::string(flagSetName)};
    // The usage text and error lines stay invisible unless the user asked for help
    // somewhere on the command line, even where parsing never reaches.
    if (hasHelpArg(arguments)) {
        flags.setOutput(helpOut);
    }

    flagValues values;
    for (std::size_t i = 0; i < configSettings.size(); ++i) {
        const setting& s = configSettings[i];
        std::optional<std::string> env = environment(s.Env);
        bool fromEnv = env.has_value() && !env->empty();
        if (s.Kind == settingKind::text) {
            // `env` dies with this iteration, which is fine because the flag set copies the
            // default text.
            values.text[i] = &flags.defineText(s.Flag, fromEnv ? std::string_view(*env) : s.Default, s.Usage);
        } else {
            // An environment text other than "true" quietly means false. The flag itself is parsed
            // by other rules: "=1" is accepted and an unknown word is an error.
            values.boolean[i] = &flags.defineBool(s.Flag, fromEnv && parseBoolean(*env), s.Usage);
        }
    }

    if (auto err = flags.parse(arguments)) {
        return *err;
    }
    // The label is the environment variable's name, even when the value came from the flag.
    auto port = parsePort(*values.text[portSetting], configSettings[portSetting].Env);
    if (!port) {
        return port.error();
    }
    auto ports = parseAllowedPorts(*values.text[allowedPortsSetting], configSettings[allowedPortsSetting].Env);
    if (!ports) {
        return ports.error();
    }

    // Workers and InspectMB keep the defaults of the struct until the environment is read below.
    proxyConfig config{
        .ListenHost = normalizeHost(*values.text[hostSetting]),
        .ListenPort = port.value(),
        .TargetHost = normalizeHost(*values.text[targetHostSetting]),
        .DomainSuffix = normalizeHost(*values.text[domainSuffixSetting]),
        .AllowAnyHost = *values.boolean[allowAnyHostSetting],
        .AllowNonLoopbackTarget = *values.boolean[allowNonLoopbackTargetSetting],
        .AllowedPorts = std::move(ports).value(),
    };
    // Non-empty input can still end up empty here: " ", "." and "[]" all normalize to nothing.
    if (config.ListenHost.empty()) {
        return Error{std::string(listenHostEmptyText)};
    }
    if (config.TargetHost.empty()) {
        return Error{std::string(targetHostEmptyText)};
    }
    // The suffix has an empty built-in default, so a run without any settings stops here.
    if (config.DomainSuffix.empty() && !config.AllowAnyHost) {
        return Error{std::string(domainSuffixRequiredText)};
    }
    // The stored TargetHost is normalized once; the loopback test normalizes it again.
    if (!isLoopbackHost(config.TargetHost) && !config.AllowNonLoopbackTarget) {
        return Error{std::string(targetNotLoopbackText)};
    }
    std::optional<std::string> workers = environment(workersEnv);
    if (workers && !workers->empty()) {
        auto count = parseWorkers(*workers);
        if (!count) {
            return count.error();
        }
        config.Workers = count.value();
    }
    std::optional<std::string> inspect = environment(inspectMBEnv);
    if (inspect && !inspect->empty()) {
        auto mb = parseInspectMB(*inspect);
        if (!mb) {
            return mb.error();
        }
        config.InspectMB = mb.value();
    }
    return config;
}

}  // namespace

Result<proxyConfig> readConfig(const std::vector<std::string>& arguments, const envLookup& environment,
                               std::ostream& helpOut) {
    // The environment lookup and the output stream are the caller's and may throw.
    try {
        return readConfigOrFail(arguments, environment, helpOut);
    } catch (const std::exception& e) {
        return Error{std::string("reading the configuration failed: ") + e.what()};
    } catch (...) {
        return Error{"reading the configuration failed"};
    }
}

namespace {

// Trimmed decimal digits, 0 to `max`; else `rangeText`.
Result<int> parseCount(std::string_view value, int max, std::string_view rangeText) {
    std::string_view text = trimSpace(value);
    // Four digits hold both maxima and keep the sum at 9999 or less, so it cannot overflow. Longer
    // text fails even when its value is small, such as "00001".
    if (text.empty() || text.size() > 4) {
        return Error{std::string(rangeText)};
    }
    int count = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            return Error{std::string(rangeText)};
        }
        count = count * 10 + (ch - '0');
    }
    if (count > max) {
        return Error{std::string(rangeText)};
    }
    return count;
}

}  // namespace

Result<int> parseWorkers(std::string_view value) { return parseCount(value, maxWorkers, workersRangeText); }

Result<int> parseInspectMB(std::string_view value) { return parseCount(value, maxInspectMB, inspectMBRangeText); }

bool parseBoolean(std::string_view value) {
    return toLower(trimSpace(value)) == "true";
}

bool hasHelpArg(const std::vector<std::string>& arguments) {
    // Position does not matter: an argument after "--" or one taken as another flag's value also
    // counts.
    for (const std::string& arg : arguments) {
        if (arg == "-h" || arg == "--help") {
            return true;
        }
    }
    return false;
}

}  // namespace pellix
