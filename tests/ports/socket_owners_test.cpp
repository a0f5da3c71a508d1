/*
 * Checks how listening sockets are matched to the processes that hold them: first the two text
 * parsers on fixed strings, then the lookup against a real socket this process opens. The lookup
 * test takes the inode that fstat reports for that socket and expects this process's own name
 * back. Both rounds use one socketOwners object, so what it keeps from the first round is in play
 * in the second.
 */
#include "ports/socket_owners.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace pellix {
namespace {

TEST(socketOwners, readsLinkAndCommTexts) {
    // 0 is the answer for no inode, so "socket:[0]" and malformed text look alike. The last entry
    // is the largest 64-bit value, which must parse without overflow.
    const std::pair<std::string_view, std::uint64_t> links[] = {
        {"socket:[41001]", 41001}, {"socket:[0]", 0},   {"socket:[]", 0},   {"socket:[12a]", 0},
        {"pipe:[41001]", 0},       {"socket:[41001", 0}, {"/dev/null", 0},  {"socket:[18446744073709551615]", 18446744073709551615ull},
    };
    for (const auto& [text, inode] : links) {
        EXPECT_EQ(socketInodeOf(text), inode) << text;
    }
    EXPECT_EQ(commName("node\n"), "node");
    EXPECT_EQ(commName("vite"), "vite");
}

// A socket this process listens on: its fd and inode, closed at the end.
struct ownListener {
    ownListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets the kernel choose a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        struct stat info {};
        EXPECT_EQ(::fstat(fd, &info), 0);
        inode = info.st_ino;
    }
    ~ownListener() { ::close(fd); }
    int fd = -1;
    std::uint64_t inode = 0;
};

std::string ownComm() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(socketOwners, namesTheProcessThatHoldsASocketOfItsOwnUser) {
    ownListener listener;
    socketOwners owners;
    const listeningSocket mine{.Address = {}, .Port = 1, .Uid = ::geteuid(), .Inode = listener.inode};
    const listeningSocket gone{.Address = {}, .Port = 2, .Uid = ::geteuid(), .Inode = 1};  // held by nobody
    for (int round = 0; round < 2; ++round) {  // found by a scan, then where it was found
        auto names = owners.names({mine, gone});
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], ownComm()) << "round " << round;
        EXPECT_EQ(names[1], "");
    }
    if (::geteuid() != 0) {
        // The inode is one this process does hold, so only the differing uid can make the name
        // empty.
        const listeningSocket foreign{.Address = {}, .Port = 3, .Uid = ::geteuid() + 1, .Inode = listener.inode};
        EXPECT_EQ(owners.names({foreign}), std::vector<std::string>{""});
    }
}

}  // namespace
}  // namespace pellix
