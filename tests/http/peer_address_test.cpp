/*
 * Formats TCP endpoints as text and compares them with literal results: IPv4 as address:port, IPv6
 * with the address in brackets. Rows include the lowest and highest octets and ports.
 */
#include "http/sides/peer_address.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace pellix {
namespace {

TEST(formatPeerAddress, writesWhatTheLibraryWouldWithThePort) {
    struct Case { std::string_view address; unsigned short port; std::string_view want; };
    const Case cases[] = {
        {"127.0.0.1", 53422, "127.0.0.1:53422"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"255.255.255.255", 65535, "255.255.255.255:65535"},
        {"10.0.100.9", 80, "10.0.100.9:80"},
        {"::1", 3000, "[::1]:3000"},
        {"::ffff:192.0.2.7", 8080, "[::ffff:192.0.2.7]:8080"},
        {"2001:db8::42", 443, "[2001:db8::42]:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        net::ip::tcp::endpoint peer(net::ip::make_address(c.address), c.port);
        EXPECT_EQ(formatPeerAddress(peer), c.want);
        // The general route through to_string and formatHostPort must give the same text, so a
        // change to either formatter shows up here.
        EXPECT_EQ(formatPeerAddress(peer), formatHostPort(peer.address().to_string(), peer.port()));
    }
}

}  // namespace
}  // namespace pellix
