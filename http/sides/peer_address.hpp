#pragma once
#include <charconv>
#include <string>

#include "common/host_port.hpp"
#include "http/loop/net.hpp"

namespace pellix {

// A client's address as ip:port, [v6]:port for IPv6. An IPv4 address is written
// here: Asio's to_string goes through inet_ntop and sprintf, some 1,700
// instructions on every new connection (callgrind, bench/newconn.sh). IPv6
// keeps the library's form.
inline std::string formatPeerAddress(const net::ip::tcp::endpoint& peer) {
    const auto& address = peer.address();
    if (!address.is_v4()) {
        return formatHostPort(address.to_string(), peer.port());
    }
    std::string text;  // at most "255.255.255.255:65535"
    auto decimal = [&text](unsigned value) {
        char digits[5];
        text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    auto bytes = address.to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        decimal(bytes[i]);
    }
    text += ':';
    decimal(peer.port());
    return text;
}

}  // namespace pellix
