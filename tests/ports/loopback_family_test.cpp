/*
 * Checks the hint for a port that listens on one loopback family while the target is of the other.
 * The first test builds its socket lists: localTargetAddresses turns the target into addresses,
 * otherFamilyListener picks the address that explains the miss, and otherFamilyHint puts it into
 * words. The second opens real listeners and asks loopbackFamilyHint, which goes from the
 * configuration and a port to the same sentence.
 */
#include "ports/loopback_family.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "http/loop/net.hpp"
#include "tests/support/loopback_listener.hpp"

namespace pellix {
namespace {

ipBytes addressOf(std::string_view ip) {
    ipBytes out{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(ip);
    if (text.find(':') != std::string::npos) {
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
    } else {
        // The mapped prefix, without which an IPv4 address would not equal the same address in a
        // target's list.
        out[10] = out[11] = 0xff;
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), out.data() + 12), 1) << text;
    }
    return out;
}

TEST(otherFamilyListener, namesTheOtherLoopbackFamilyOnlyWhenNothingReachesTheTarget) {
    struct Case {
        std::vector<std::string_view> listeners = {};  // on port 5173
        std::string_view target = {};
        std::string_view hint = {};  // "" when there is none
    };
    const Case cases[] = {
        {.listeners = {"::1"}, .target = "127.0.0.1", .hint = "listening on ::1 only: not reachable at 127.0.0.1"},
        {.listeners = {"127.0.0.1"}, .target = "::1", .hint = "listening on 127.0.0.1 only: not reachable at ::1"},
        {.listeners = {"0.0.0.0"}, .target = "::1", .hint = "listening on 0.0.0.0 only: not reachable at ::1"},
        {.listeners = {"::ffff:127.0.0.1"}, .target = "::1", .hint = "listening on 127.0.0.1 only: not reachable at ::1"},
        {.listeners = {"::1"}, .target = "127.0.0.2", .hint = "listening on ::1 only: not reachable at 127.0.0.2"},
        {.listeners = {"::1"}, .target = "0.0.0.0", .hint = "listening on ::1 only: not reachable at 0.0.0.0"},
        {.listeners = {"127.0.0.2", "::1"}, .target = "127.0.0.1", .hint = "listening on ::1 only: not reachable at 127.0.0.1"},
        // Reached: one socket on the port takes the target's connections.
        {.listeners = {"::1", "127.0.0.1"}, .target = "127.0.0.1"},
        {.listeners = {"127.0.0.1", "::1"}, .target = "::1"},
        {.listeners = {"0.0.0.0"}, .target = "127.0.0.1"},
        {.listeners = {"::"}, .target = "127.0.0.1"},  // dual-stack
        {.listeners = {"::"}, .target = "::1"},
        // Nothing of the other loopback family, or no single family to be other than.
        {.listeners = {}, .target = "127.0.0.1"},
        {.listeners = {"192.168.1.5"}, .target = "127.0.0.1"},
        {.listeners = {"127.0.0.2"}, .target = "::1"},  // "localhost" would not reach it either
        {.listeners = {"::1"}, .target = "localhost"},
        {.listeners = {"127.0.0.1"}, .target = "localhost"},
        {.listeners = {"::1"}, .target = "dev.example"},
    };
    for (const Case& c : cases) {
        std::vector<listeningSocket> sockets{{.Address = addressOf("::1"), .Port = 3000, .Uid = 0, .Inode = 1}};
        std::string trace = std::string(c.target) + " with";
        for (std::string_view ip : c.listeners) {
            sockets.push_back({.Address = addressOf(ip), .Port = 5173, .Uid = 0, .Inode = 2});
            trace += " " + std::string(ip);
        }
        SCOPED_TRACE(trace);
        auto targets = localTargetAddresses(c.target);
        auto address = otherFamilyListener(5173, sockets, targets);
        // No address counts as an empty hint, which is what the rows without a `hint` expect.
        EXPECT_EQ(address ? otherFamilyHint(*address, c.target) : "", c.hint);
        // Nothing in the list is on 8080, so there is no address to name, whatever the target.
        EXPECT_FALSE(otherFamilyListener(8080, sockets, targets));
    }
}

// The kernel's own table, with a listener of each family in turn.
TEST(loopbackFamilyHint, readsTheKernelsTableForOnePort) {
    net::io_context io;
    auto v6 = ipv6OnlyLoopbackListener(io);
    // Where the IPv6 listener cannot be opened, the test is skipped with the reason and does not
    // fail.
    if (!v6) {
        GTEST_SKIP() << v6.error().text;
    }
    // Both listeners must stay open while the hints are read. Nobody has to accept on them: a
    // listening socket is in the table without that.
    net::ip::tcp::acceptor v4(io, {net::ip::make_address("127.0.0.1"), 0});
    const int v6Port = v6.value().local_endpoint().port();
    const int v4Port = v4.local_endpoint().port();
    struct Case {
        std::string_view target = {};
        int port = {};
        std::string_view hint = {};
    };
    // Each port gives a hint for the target of the other family and none for its own. "localhost"
    // covers both families, so it has no other one to name.
    const Case cases[] = {
        {.target = "127.0.0.1", .port = v6Port, .hint = "listening on ::1 only: not reachable at 127.0.0.1"},
        {.target = "::1", .port = v4Port, .hint = "listening on 127.0.0.1 only: not reachable at ::1"},
        {.target = "::1", .port = v6Port},
        {.target = "127.0.0.1", .port = v4Port},
        {.target = "localhost", .port = v6Port},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " port " + std::to_string(c.port));
        proxyConfig config;
        // The target is the one setting changed here; the others keep their defaults.
        config.TargetHost = c.target;
        EXPECT_EQ(loopbackFamilyHint(config, c.port).value_or(""), c.hint);
    }
}

}  // namespace
}  // namespace pellix
