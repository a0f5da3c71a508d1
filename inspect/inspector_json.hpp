#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inspect/exchange_store.hpp"

namespace pellix {

// RFC 4648 base64 with padding. Pure.
std::string base64Encode(std::string_view bytes);

// What the JSON and the HAR are made from: the store's figures, the exchanges
// (oldest first), the instant they are read at, and a hint per exchange (the
// reason its port cannot be reached, or "").
struct inspectorSnapshot {
    bool Recording = true;
    std::size_t CapBytes = 0;
    std::size_t UsedBytes = 0;
    std::size_t BodyCap = 0;
    std::uint64_t Last = 0;
    std::int64_t NowMicros = 0;
    std::vector<exchangeView> Exchanges;
    std::vector<std::string> Hints;  // empty, or one per exchange
};

// The list, newest first: {"recording":..,"capBytes":..,"usedBytes":..,
// "bodyCap":..,"last":..,"exchanges":[summary, ...]} (docs/inspector.md). '<',
// '>' and '&' are escaped in every text. Pure.
std::string exchangeListJSON(const inspectorSnapshot& snapshot);
// One exchange whole: {"exchange": summary with its heads, bodies and log line}.
std::string exchangeJSON(const exchangeView& exchange, std::int64_t nowMicros, std::string_view hint);
// HAR 1.2 of the exchanges but tunnels, oldest first. `scheme` makes their URLs.
std::string exchangesHAR(const inspectorSnapshot& snapshot, std::string_view scheme, std::string_view version);

}  // namespace pellix
