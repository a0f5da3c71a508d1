/*
 * Collects the TCP sockets listening on this machine and works out whether one of them would take
 * a connection to a given target host. readListeningSockets asks the kernel over netlink first and
 * falls back to parsing the /proc tables; both ways fill the same listeningSocket records.
 * Separately, localTargetAddresses turns a host into the local addresses it can reach, and
 * listensFor matches a socket's address against those. Every step keeps IPv4 in its mapped 16-byte
 * form, so plain byte comparison and isMappedV4 are enough to tell the families apart.
 */
#include "ports/listening_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pellix {
namespace {

constexpr std::string_view listenState = "0A";  // TCP_LISTEN in the table's hex

// The next field of a row, separated by spaces; empty at the end.
std::string_view nextField(std::string_view& row) {
    std::size_t start = row.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        row = {};
        return {};
    }
    row.remove_prefix(start);
    // At the row's last field find gives npos: substr then takes the rest and the row is emptied,
    // so later calls return empty fields.
    std::size_t end = row.find(' ');
    std::string_view field = row.substr(0, end);
    row.remove_prefix(end == std::string_view::npos ? row.size() : end);
    return field;
}

// Hex or decimal digits only, at most `maxDigits` of them and a value that fits;
// nullopt otherwise.
std::optional<std::uint64_t> parseNumber(std::string_view text, unsigned base, std::size_t maxDigits) {
    if (text.empty() || text.size() > maxDigits) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char ch : text) {
        unsigned digit = 0;
        if (ch >= '0' && ch <= '9') {
            digit = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            digit = static_cast<unsigned>(ch - 'A' + 10);
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            digit = static_cast<unsigned>(ch - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Tests before multiplying, so the value never wraps. It matters for 20-digit inodes,
        // since 20 decimal digits can exceed the 64-bit maximum.
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

// The kernel prints an address as 32-bit words in hex, each word the value of
// four bytes of the address as they lie in memory: the bytes come back by storing
// each word in this machine's order.
std::optional<ipBytes> parseAddress(std::string_view hex, bool v6) {
    std::size_t words = v6 ? 4 : 1;
    if (hex.size() != words * 8) {
        return std::nullopt;
    }
    ipBytes bytes{};
    unsigned char* at = bytes.data();
    // An IPv4 word goes into the last four bytes, behind the ffff marker of the mapped form; IPv6
    // fills all sixteen from the start.
    if (!v6) {
        bytes[10] = bytes[11] = 0xff;
        at += 12;
    }
    for (std::size_t i = 0; i < words; ++i) {
        auto word = parseNumber(hex.substr(i * 8, 8), 16, 8);
        if (!word) {
            return std::nullopt;
        }
        auto value = static_cast<std::uint32_t>(*word);
        // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7F
        // 00 00 01, that is 127.0.0.1.
        std::memcpy(at + i * 4, &value, 4);
    }
    return bytes;
}

ipBytes mappedV4(const in_addr& address) {
    ipBytes bytes{};
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &address, 4);
    return bytes;
}

bool isMappedV4(const ipBytes& address) {
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.data(), prefix, 12) == 0;
}

const ipBytes v4Any = mappedV4(in_addr{INADDR_ANY});
const ipBytes v4Loopback = mappedV4(in_addr{htonl(INADDR_LOOPBACK)});
const ipBytes v6Any{};
const ipBytes v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The whole of a /proc file, or nullopt when it cannot be opened or read.
std::optional<std::string> readProcFile(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[16384];
    // Reads until end of file, because /proc files do not report their length beforehand.
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The listening sockets of `family` asked of the kernel on the netlink socket
// `fd`; false when the kernel does not answer as asked.
bool dumpListening(int fd, unsigned char family, std::vector<listeningSocket>& out) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The states are a bit mask indexed by state number: TCP_LISTEN is 10, so only bit 10 is set.
    message.request.idiag_states = 1u << TCP_LISTEN;
    // The address's port id stays zero, which on netlink means the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return false;
    }
    alignas(nlmsghdr) unsigned char datagram[32768];
    // A dump may span several datagrams, so this reads on until the parser sees the end record or
    // a failure.
    for (;;) {
        ssize_t size = ::recv(fd, datagram, sizeof datagram, 0);
        if (size <= 0) {
            return false;
        }
        switch (parseDiagDatagram(datagram, static_cast<std::size_t>(size), out)) {
            case diagDump::more:
                continue;
            case diagDump::done:
                return true;
            case diagDump::failed:
                return false;
        }
    }
}

std::optional<std::vector<listeningSocket>> askKernel() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<listeningSocket> sockets;
    // The IPv4 dump is read to its end before the IPv6 request goes out on the same socket, so the
    // replies do not mix. If either fails, what was gathered is dropped and the caller falls back.
    bool answered = dumpListening(fd, AF_INET, sockets) && dumpListening(fd, AF_INET6, sockets);
    ::close(fd);
    if (!answered) {
        return std::nullopt;
    }
    return sockets;
}

}  // namespace

// Reaching the end of the datagram without an end record gives more. Sockets appended before a
// failure stay in the output, so a caller must discard them itself.
diagDump parseDiagDatagram(const unsigned char* data, std::size_t size, std::vector<listeningSocket>& out) {
    // The records are aligned as the kernel lays them out; each is copied out
    // before it is read, so the buffer's own alignment does not matter.
    while (size >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data, sizeof header);
        // A length below the header's could keep the loop from advancing, and one above the bytes
        // left would read past the buffer.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) {
            return diagDump::failed;
        }
        if (header.nlmsg_type == NLMSG_DONE) {
            return diagDump::done;
        }
        // This length check is what makes the copy of the full inet_diag_msg below stay within the
        // record.
        if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return diagDump::failed;
        }
        inet_diag_msg record;
        std::memcpy(&record, data + NLMSG_HDRLEN, sizeof record);
        // The port arrives in network order, so bytes 1F 90 become 8080; the address is already in
        // the order ipBytes keeps.
        listeningSocket s{.Address = {}, .Port = ntohs(record.id.idiag_sport), .Uid = record.idiag_uid,
                          .Inode = record.idiag_inode};
        if (record.idiag_family == AF_INET) {
            s.Address[10] = s.Address[11] = 0xff;
            std::memcpy(s.Address.data() + 12, record.id.idiag_src, 4);
        } else {
            std::memcpy(s.Address.data(), record.id.idiag_src, 16);
        }
        if (record.idiag_state == TCP_LISTEN) {
            out.push_back(s);
        }
        std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
        // The last record may come without its padding: a length of 90 rounds up to 92 with only
        // 90 bytes left, and the unsigned subtraction below would wrap.
        if (step >= size) {
            break;
        }
        data += step;
        size -= step;
    }
    return diagDump::more;
}

void parseListeningSockets(std::string_view table, bool v6, std::vector<listeningSocket>& out) {
    while (!table.empty()) {
        std::size_t end = table.find('\n');
        std::string_view row = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        std::string_view fields[10];
        // A short row leaves its missing fields empty. Such a row, or the heading with "st" in the
        // fourth place, then fails the state test below.
        for (auto& field : fields) {
            field = nextField(row);
        }
        if (fields[3] != listenState) {
            continue;
        }
        std::string_view local = fields[1];
        std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        auto address = parseAddress(local.substr(0, colon), v6);
        // Four hex digits hold at most 65535, so the port always fits; "1F90" is 8080.
        auto port = parseNumber(local.substr(colon + 1), 16, 4);
        auto uid = parseNumber(fields[7], 10, 10);
        auto inode = parseNumber(fields[9], 10, 20);
        // Ten decimal digits can exceed 32 bits, so the uid is checked before it is narrowed.
        if (!address || !port || !uid || !inode || *uid > UINT32_MAX) {
            continue;
        }
        out.push_back({.Address = *address,
                       .Port = static_cast<int>(*port),
                       .Uid = static_cast<std::uint32_t>(*uid),
                       .Inode = *inode});
    }
}

std::vector<ipBytes> localTargetAddresses(std::string_view targetHost) {
    if (targetHost == "localhost") {
        return {v4Loopback, v6Loopback};
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(targetHost).c_str(), &v4) == 1) {
        if (v4.s_addr == htonl(INADDR_ANY)) {
            return {v4Loopback};
        }
        if ((ntohl(v4.s_addr) >> 24) == 127) {
            return {mappedV4(v4)};
        }
        return {};
    }
    ipBytes v6{};
    if (::inet_pton(AF_INET6, std::string(targetHost).c_str(), v6.data()) == 1) {
        if (v6 == v6Any || v6 == v6Loopback) {
            return {v6Loopback};
        }
        if (isMappedV4(v6) && v6[12] == 127) {
            return {v6};
        }
    }
    return {};
}

bool listensFor(const ipBytes& address, const std::vector<ipBytes>& targets) {
    if (address == v6Any) {
        return !targets.empty();
    }
    return std::any_of(targets.begin(), targets.end(), [&](const ipBytes& target) {
        return address == target || (address == v4Any && isMappedV4(target));
    });
}

std::vector<ipBytes> otherLoopbackFamily(const std::vector<ipBytes>& targets) {
    // Needed first, since all_of is true for an empty list and would yield ::1.
    if (targets.empty()) {
        return {};
    }
    if (std::all_of(targets.begin(), targets.end(), isMappedV4)) {
        return {v6Loopback};
    }
    if (std::none_of(targets.begin(), targets.end(), isMappedV4)) {
        return {v4Loopback};
    }
    return {};
}

std::string addressText(const ipBytes& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMappedV4(address)) {
        ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

std::optional<std::vector<listeningSocket>> readListeningSockets() {
    // An empty list still counts as an answer; only nullopt leads to the /proc tables.
    if (auto sockets = askKernel()) {
        return sockets;
    }
    auto v4 = readProcFile("/proc/net/tcp");
    auto v6 = readProcFile("/proc/net/tcp6");
    // One readable table is enough, as tcp6 can be absent on a machine without IPv6.
    if (!v4 && !v6) {
        return std::nullopt;
    }
    std::vector<listeningSocket> sockets;
    if (v4) {
        parseListeningSockets(*v4, false, sockets);
    }
    if (v6) {
        parseListeningSockets(*v6, true, sockets);
    }
    return sockets;
}

}  // namespace pellix
