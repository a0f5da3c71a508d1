/*
 * Probes one closed and one open loopback port, then accepts the probe's connection to see that it
 * carried nothing.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "ports/port_list_answer.hpp"

namespace pellix {
namespace {

TEST(connectProbe, aPortIsListeningWhenAConnectionOpensAndNoByteIsSent) {
    net::io_context io;
    // Port 0 lets the system choose. Both are bound before one closes, so the two numbers differ.
    net::ip::tcp::acceptor open(io, {net::ip::make_address("127.0.0.1"), 0});
    net::ip::tcp::acceptor closedSoon(io, {net::ip::make_address("127.0.0.1"), 0});
    int openPort = open.local_endpoint().port();
    int closedPort = closedSoon.local_endpoint().port();
    closedSoon.close();

    auto result = net::co_spawn(io.get_executor(), probeByConnect("127.0.0.1", {closedPort, openPort}), net::use_future);
    // Returns once the probe has run to its end, so the future is ready below.
    io.run();
    auto states = result.get();
    ASSERT_EQ(states.size(), 2u);
    // The states keep the order of the request, whichever number is lower.
    EXPECT_EQ(states[0].Port, closedPort);
    EXPECT_FALSE(states[0].Listening);
    EXPECT_EQ(states[1].Port, openPort);
    EXPECT_TRUE(states[1].Listening);

    // The probe's connection waits in the backlog, closed, with nothing to read.
    net::ip::tcp::socket accepted(io);
    open.accept(accepted);
    char byte = 0;
    errorCode ec;
    EXPECT_EQ(accepted.read_some(net::buffer(&byte, 1), ec), 0u);
    EXPECT_EQ(ec, net::error::eof);

}

}  // namespace
}  // namespace pellix
