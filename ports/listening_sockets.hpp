#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

// An IP address as 16 bytes in network order; an IPv4 address in its IPv4-mapped
// IPv6 form (::ffff:a.b.c.d), so one comparison serves both families.
using ipBytes = std::array<unsigned char, 16>;

// A socket in the kernel's table in state LISTEN.
struct listeningSocket {
    ipBytes Address{};
    int Port = 0;
    std::uint32_t Uid = 0;    // the socket's owner
    std::uint64_t Inode = 0;  // the socket's inode, as /proc/<pid>/fd names it
};

// Appends to `out` the LISTEN rows of one of the kernel's TCP tables, the text of
// /proc/net/tcp (`v6` false) or /proc/net/tcp6 (`v6` true). The heading and rows
// that do not parse are skipped. Pure.
void parseListeningSockets(std::string_view table, bool v6, std::vector<listeningSocket>& out);

// The local addresses a connection to `targetHost` may arrive at when the target is
// on this machine: the loopback names and addresses (127.0.0.0/8, ::1,
// "localhost") and the wildcards 0.0.0.0 and ::, which the kernel takes as the
// loopback address for a connect. Empty when the target is elsewhere or a name
// other than "localhost". `targetHost` is in host normal form. Pure.
std::vector<ipBytes> localTargetAddresses(std::string_view targetHost);

// True when a socket listening on `address` takes connections to one of
// `targets`: the same address, or a wildcard of a family that reaches it (0.0.0.0
// takes IPv4 ones, :: every one, as dual-stack sockets do unless bound
// IPv6-only, which the table does not show). Pure.
bool listensFor(const ipBytes& address, const std::vector<ipBytes>& targets);

// The loopback address of the other family when every one of `targets` is of one
// family: ::1 for IPv4 targets, 127.0.0.1 for IPv6 ones. Empty when they hold both
// (a target of "localhost") or none. Pure.
std::vector<ipBytes> otherLoopbackFamily(const std::vector<ipBytes>& targets);

// The address as text: dotted for an IPv4 one ("127.0.0.1"), else in IPv6's
// short form without brackets ("::1"). Pure.
std::string addressText(const ipBytes& address);

// How a sock_diag dump over netlink went so far.
enum class diagDump { more, done, failed };

// Appends to `out` the sockets of one datagram of a sock_diag dump of TCP
// sockets (inet_diag_msg records after netlink headers), and says whether the
// dump goes on, ended, or failed (an error record, or bytes that do not parse).
// Pure.
diagDump parseDiagDatagram(const unsigned char* data, std::size_t size, std::vector<listeningSocket>& out);

// The TCP sockets in state LISTEN, IPv4 and IPv6: asked of the kernel over
// netlink (sock_diag, listening sockets only, which needs no privilege), else read
// from /proc/net/tcp and tcp6, whose reading walks every connection's bucket too;
// nullopt when neither answers: then only a connect can tell.
std::optional<std::vector<listeningSocket>> readListeningSockets();

}  // namespace pellix
