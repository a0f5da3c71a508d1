// The flag syntax and the configuration reader. The input's first byte says which
// settings have an environment value (bit i for the setting of index i) and, in its
// top bit, that looking the last setting up throws; the rest, split at NUL bytes,
// holds those values in table order and then the arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "config/read_config.hpp"
#include "config/settings.hpp"

namespace {

using namespace pellix;

// Swallows the usage text: the fuzzer's own output stays readable.
class discardingBuffer : public std::streambuf {
protected:
    int overflow(int ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::vector<std::string> splitAtNul(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        auto nul = text.find('\0');
        parts.emplace_back(text.substr(0, nul));
        if (nul == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(nul + 1);
    }
}

// What a successful read promises: a listen port, both hosts, a suffix unless any
// host is allowed, and allowed ports that read back from their own text.
bool holdsTogether(const proxyConfig& config) {
    if (config.ListenPort < 1 || config.ListenPort > 65535 || config.ListenHost.empty() ||
        config.TargetHost.empty() || (config.DomainSuffix.empty() && !config.AllowAnyHost)) {
        return false;
    }
    const allowedPorts& ports = config.AllowedPorts;
    if (ports.Any) {
        return ports.String() == anyPortText;
    }
    if (!ports.Ports || ports.Ports->empty()) {
        return false;
    }
    for (std::size_t i = 0; i < ports.Ports->size(); ++i) {
        int port = (*ports.Ports)[i];
        if (port < 1 || port > 65535 || (i > 0 && port <= (*ports.Ports)[i - 1]) || !ports.contains(port)) {
            return false;
        }
    }
    Result<allowedPorts> again = parseAllowedPorts(ports.String(), "ports");
    return again && again.value().SortedValues() == ports.SortedValues();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t mask = data[0];
    std::vector<std::string> parts = splitAtNul({reinterpret_cast<const char*>(data) + 1, size - 1});

    std::map<std::string, std::string, std::less<>> env;
    std::size_t next = 0;
    for (std::size_t i = 0; i < configSettings.size(); ++i) {
        if ((mask >> i & 1u) != 0 && next < parts.size()) {
            env[std::string(configSettings[i].Env)] = parts[next++];
        }
    }
    std::vector<std::string> arguments(parts.begin() + static_cast<std::ptrdiff_t>(next), parts.end());
    const bool throws = (mask & 0x80u) != 0;
    envLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        if (throws && name == configSettings.back().Env) {
            throw std::runtime_error("lookup failed");
        }
        auto found = env.find(name);
        if (found == env.end()) {
            return std::nullopt;
        }
        return found->second;
    };

    discardingBuffer discard;
    std::ostream helpOut(&discard);
    Result<proxyConfig> config = readConfig(arguments, lookup, helpOut);
    if (config && (throws || !holdsTogether(config.value()))) {
        std::abort();
    }
    return 0;
}
