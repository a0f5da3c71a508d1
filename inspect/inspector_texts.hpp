#pragma once
#include <array>
#include <string_view>

// The paths, fields and texts of the request inspector, in one place.
namespace pellix {

// Answered in place, beside the health path and the port list, only to a client
// of this machine on the proxy's own Host; every other request for them is
// dispatched by its Host.
inline constexpr std::string_view inspectorPagePath = "/__pellix/requests";
inline constexpr std::string_view inspectorListPath = "/__pellix/requests.json";
inline constexpr std::string_view inspectorHARPath = "/__pellix/requests.har";
inline constexpr std::string_view inspectorReplayPath = "/__pellix/requests/replay";

// Fields Cloudflare's edge adds to every request it passes on: a request with
// one came through the tunnel, whatever its peer address.
inline constexpr std::array<std::string_view, 2> edgeFields{"Cf-Connecting-Ip", "Cf-Ray"};

// The field the inspector's page sends with a replay: a page elsewhere cannot
// send it without a preflight, which is never granted.
inline constexpr std::string_view replayField = "X-Pellix-Replay";
inline constexpr std::string_view replayFieldValue = "1";

inline constexpr std::string_view inspectorJSONType = "application/json; charset=utf-8";
inline constexpr std::string_view inspectorPageType = "text/html; charset=utf-8";
inline constexpr std::string_view inspectorCacheControl = "no-store";
inline constexpr std::string_view harDisposition = "attachment; filename=\"pellix-requests.har\"";
// {{NONCE}} is the page's nonce, fresh for each answer.
inline constexpr std::string_view inspectorPolicy =
    "default-src 'none'; script-src 'nonce-{{NONCE}}'; style-src 'nonce-{{NONCE}}'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

inline constexpr std::string_view recordOffText = "the record of requests is off (DEV_PROXY_INSPECT_MB=0)\n";
inline constexpr std::string_view exchangeGoneText = "no such exchange: it was never recorded or has been dropped\n";
inline constexpr std::string_view replayRefusedText = "replay refused: only the inspector's own page may replay\n";
inline constexpr std::string_view replayTunnelText = "a tunnel cannot be replayed\n";
inline constexpr std::string_view replayBodyText = "the request's body was not kept whole, so it cannot be replayed\n";
inline constexpr std::string_view replayFailedPrefix = "replay failed: ";

}  // namespace pellix
