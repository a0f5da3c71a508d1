/*
 * Feeds the two parsers of the system's socket list with input built in memory, text tables and
 * netlink datagrams, and then checks which listeners a target reaches. Both parsers append to a
 * vector of listeningSocket, with each address as 16 bytes and IPv4 in its mapped form. listensFor
 * compares such an address with those that localTargetAddresses gives for a target. The helpers
 * write one address in the form each side needs.
 */
#include "ports/listening_sockets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace pellix {
namespace {

// An address as the kernel's table writes it: 32-bit words of the address's
// bytes as they lie in memory, in hex, so the text is this machine's own.
std::string tableAddress(const std::string& ip) {
    unsigned char bytes[16] = {};
    bool v6 = ip.find(':') != std::string::npos;
    EXPECT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), bytes), 1) << ip;
    std::string out;
    for (int i = 0; i < (v6 ? 4 : 1); ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, bytes + 4 * i, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", word);
        out += hex;
    }
    return out;
}

// One row of the table. The port is printed as a plain hex number, without the byte order of the
// address: 3000 is 0BB8. The remote side is the wildcard of the same family with port 0, and
// `state` goes in as given, with 0A for a listening socket.
std::string row(const std::string& ip, int port, const char* state, unsigned uid, std::uint64_t inode) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "   0: %s:%04X %s:0000 %s 00000000:00000000 00:00000000 00000000 %5u        0 %llu 1 "
                  "0000000000000000 100 0 0 10 0\n",
                  tableAddress(ip).c_str(), port, tableAddress(ip.find(':') != std::string::npos ? "::" : "0.0.0.0").c_str(),
                  state, uid, static_cast<unsigned long long>(inode));
    return text;
}

ipBytes bytesOf(const std::string& ip) {
    ipBytes out{};
    if (ip.find(':') != std::string::npos) {
        EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), out.data()), 1);
    } else {
        out[10] = out[11] = 0xff;
        EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), out.data() + 12), 1);
    }
    return out;
}

TEST(listeningSockets, takesTheListenRowsOfBothTablesAndSkipsTheRest) {
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Three rows listen and one is in another state. Three more are malformed: a port that is not
    // hex, a local address without a port, and a row with no fields. A good row comes last, to
    // show that a bad one is skipped and does not end the parsing.
    std::string v4 = heading + row("127.0.0.1", 3000, "0A", 1000, 41001) + row("0.0.0.0", 5173, "0A", 0, 41002) +
                     row("127.0.0.1", 8080, "01", 1000, 41003) +  // established
                     "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1\n" +
                     "   5: 0100007F 00000000:0000 0A\n" + "   6: short\n" + row("127.0.1.1", 8000, "0A", 1000, 41004);
    // The mapped address must come out as plain 127.0.0.1. The largest 32-bit uid and 64-bit inode
    // would be cut short by a narrower type. The row in state 06 is left out.
    std::string v6 = heading + row("::1", 3000, "0A", 1000, 42001) + row("::ffff:127.0.0.1", 4000, "0A", 1000, 42002) +
                     row("::", 65535, "0A", 4294967295u, 18446744073709551615ull) + row("::1", 9000, "06", 1000, 42003);
    std::vector<listeningSocket> got;
    // The flag says whether the table holds IPv6 addresses. Both calls append to one vector, so
    // the expected list is the IPv4 rows and then the IPv6 rows, each in table order.
    parseListeningSockets(v4, false, got);
    parseListeningSockets(v6, true, got);

    struct want {
        std::string ip;
        int port;
        std::uint32_t uid;
        std::uint64_t inode;
    };
    const want wanted[] = {
        {"127.0.0.1", 3000, 1000, 41001}, {"0.0.0.0", 5173, 0, 41002},  {"127.0.1.1", 8000, 1000, 41004},
        {"::1", 3000, 1000, 42001},        {"127.0.0.1", 4000, 1000, 42002},
        {"::", 65535, 4294967295u, 18446744073709551615ull},
    };
    ASSERT_EQ(got.size(), std::size(wanted));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(wanted[i].ip + " port " + std::to_string(wanted[i].port));
        EXPECT_EQ(got[i].Address, bytesOf(wanted[i].ip));
        EXPECT_EQ(got[i].Port, wanted[i].port);
        EXPECT_EQ(got[i].Uid, wanted[i].uid);
        EXPECT_EQ(got[i].Inode, wanted[i].inode);
    }
}

// One netlink record of a sock_diag dump, as the kernel writes it.
void appendRecord(std::vector<unsigned char>& out, std::uint16_t type, const inet_diag_msg* record) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    // The length counts header and payload without padding, while the next header starts at an
    // aligned offset, so the buffer grows by the aligned length. Without a record the payload is
    // one int, which the resize leaves at zero.
    header.nlmsg_len = NLMSG_LENGTH(record ? sizeof *record : sizeof(int));
    std::size_t at = out.size();
    out.resize(at + NLMSG_ALIGN(header.nlmsg_len));
    std::memcpy(out.data() + at, &header, sizeof header);
    if (record) {
        std::memcpy(out.data() + at + NLMSG_HDRLEN, record, sizeof *record);
    }
}

inet_diag_msg diagRecord(const std::string& ip, int port, std::uint8_t state, std::uint32_t uid, std::uint32_t inode) {
    inet_diag_msg m{};
    bool v6 = ip.find(':') != std::string::npos;
    m.idiag_family = v6 ? AF_INET6 : AF_INET;
    m.idiag_state = state;
    // Netlink carries the port in network byte order, unlike the text table. An IPv4 address fills
    // just the first of the four address words, and the family tells how to read them.
    m.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::inet_pton(m.idiag_family, ip.c_str(), m.id.idiag_src), 1);
    m.idiag_uid = uid;
    m.idiag_inode = inode;
    return m;
}

TEST(listeningSockets, readsTheKernelsNetlinkDumpToItsEnd) {
    auto a = diagRecord("127.0.0.1", 3000, TCP_LISTEN, 1000, 51);
    auto b = diagRecord("::1", 5173, TCP_LISTEN, 0, 52);
    auto c = diagRecord("127.0.0.1", 8080, TCP_ESTABLISHED, 1000, 53);
    std::vector<unsigned char> first;
    appendRecord(first, SOCK_DIAG_BY_FAMILY, &a);
    appendRecord(first, SOCK_DIAG_BY_FAMILY, &c);
    std::vector<unsigned char> second;
    appendRecord(second, SOCK_DIAG_BY_FAMILY, &b);
    appendRecord(second, NLMSG_DONE, nullptr);

    std::vector<listeningSocket> got;
    // The first datagram has no end record, so the reader is told to go on; the second ends with
    // NLMSG_DONE. The established socket on 8080 is skipped, which leaves one socket from each
    // datagram.
    EXPECT_EQ(parseDiagDatagram(first.data(), first.size(), got), diagDump::more);
    EXPECT_EQ(parseDiagDatagram(second.data(), second.size(), got), diagDump::done);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Address, bytesOf("127.0.0.1"));
    EXPECT_EQ(got[0].Port, 3000);
    EXPECT_EQ(got[0].Uid, 1000u);
    EXPECT_EQ(got[0].Inode, 51u);
    EXPECT_EQ(got[1].Address, bytesOf("::1"));
    EXPECT_EQ(got[1].Port, 5173);
    EXPECT_EQ(got[1].Inode, 52u);

    std::vector<unsigned char> error;
    appendRecord(error, NLMSG_ERROR, nullptr);
    EXPECT_EQ(parseDiagDatagram(error.data(), error.size(), got), diagDump::failed);
    // 20 bytes hold the 16-byte header and 4 bytes of a payload that the header says is longer, so
    // the datagram fails before any socket is taken from it.
    std::vector<unsigned char> cut(first.begin(), first.begin() + 20);
    EXPECT_EQ(parseDiagDatagram(cut.data(), cut.size(), got), diagDump::failed);
    // Neither failure added a socket or removed those read before.
    EXPECT_EQ(got.size(), 2u);
}

TEST(listeningSockets, aListenerTakesTheConnectionsThatReachItsAddress) {
    struct Case {
        const char* listener;
        const char* target;
        bool takes;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"0.0.0.0", "127.0.0.1", true},
        {"::", "127.0.0.1", true},  // dual-stack, as sockets are unless bound IPv6-only
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::1", "127.0.0.1", false},
        {"127.0.1.1", "127.0.0.1", false},
        {"192.168.1.5", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::", "::1", true},
        {"0.0.0.0", "::1", false},
        {"127.0.0.1", "::1", false},
        {"127.0.0.1", "localhost", true},
        {"::1", "localhost", true},
        {"0.0.0.0", "localhost", true},
        {"192.168.1.5", "localhost", false},
        {"127.0.0.1", "0.0.0.0", true},  // a connect to a wildcard goes to loopback
        {"::1", "::", true},
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listener) + " for target " + c.target);
        auto targets = localTargetAddresses(c.target);
        // Without this, the rows that expect false would also pass for a target that was not
        // understood at all.
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(listensFor(bytesOf(c.listener), targets), c.takes);
    }
}

TEST(listeningSockets, aTargetOffThisMachineHasNoLocalAddress) {
    // The mapped form of an outside address is no more local than the plain one, and a name other
    // than "localhost" or an empty target gives an empty list too.
    for (const char* target : {"192.168.1.5", "10.0.0.1", "::ffff:10.0.0.1", "2001:db8::1", "dev.example", ""}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(localTargetAddresses(target).empty());
    }
}

}  // namespace
}  // namespace pellix
