#pragma once
#include <string_view>

// The paths, types and texts of the port list, in one place.
namespace pellix {

// Answered in place for GET and HEAD on any Host, like the health path beside
// them; every other method on them is dispatched by its Host.
inline constexpr std::string_view portListPath = "/__pellix/ports";
inline constexpr std::string_view portPagePath = "/__pellix/";

inline constexpr std::string_view portListContentType = "application/json; charset=utf-8";
inline constexpr std::string_view portPageContentType = "text/html; charset=utf-8";
inline constexpr std::string_view portListCacheControl = "no-store";

// The names of how listening was found, as the JSON's "probe" says them.
inline constexpr std::string_view socketTableProbeName = "socket-table";
inline constexpr std::string_view connectProbeName = "connect";

// The page's texts.
inline constexpr std::string_view portPageTitle = "Dev servers";
inline constexpr std::string_view notListeningText = "not listening";

// A port whose only listener is bound to the loopback address of the other family
// than the target's: the hint and its two ways out, in the JSON and on the page.
// {address} is the listener's address, {target} the target host.
inline constexpr std::string_view otherFamilyHintText = "listening on {address} only: not reachable at {target}";
inline constexpr std::string_view startOnTargetFixText = "start the dev server on {target}";
inline constexpr std::string_view targetLocalhostFixText = "start Pellix with -target-host localhost";
inline constexpr std::string_view fixesJoinText = ", or ";  // between the ways out on the page
inline constexpr std::string_view noSuffixText = "no link: no domain suffix is set";
inline constexpr std::string_view nothingListeningText = "Nothing listens on the target host now.";
inline constexpr std::string_view socketTableHowText =
    "A port is listening when the kernel's table of listening TCP sockets (/proc/net/tcp and tcp6) has a "
    "socket on it that takes connections to the target host. Nothing is sent to a dev server to find out. "
    "Process names are read from /proc where this proxy may look. The list refreshes every 5 seconds.";
inline constexpr std::string_view connectHowText =
    "A port is listening when a TCP connection to the target host at that port opens within 300 ms; it is "
    "closed at once, with no byte sent. The list refreshes every 5 seconds.";

}  // namespace pellix
