// An upstream connection over real loopback sockets.
#include "http/sides/upstream_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "tests/support/fail_on_exception.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

// A head larger than the socket takes at once goes out whole, in order: what
// the socket did not take at once, the rest operation sends later, once the
// upstream reads.
TEST(upstreamConnection, sendsAHeadTheSocketTakesOnlyInPart) {
    net::io_context io(1);
    tcpAcceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    auto port = acceptor.local_endpoint().port();
    std::string head(32 << 20, '\0');  // far beyond any send buffer
    std::uint32_t x = 7;
    for (auto& c : head) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::optional<std::size_t> sentAtOnce;
    errorCode sendErr = net::error::operation_aborted;
    std::string received;

    auto sender = [&]() -> task<void> {
        auto dialed = co_await upstreamConnection::dial(io.get_executor(), "127.0.0.1", port, "127.0.0.1");
        if (!dialed) {
            co_return;
        }
        auto upstream = std::move(dialed).value();
        auto out = upstream->sendHead(head);
        sentAtOnce = out.sent();
        errorCode ec = out.error();
        if (!out.finished()) {
            std::tie(ec, std::ignore) = co_await std::move(out).rest();
        }
        sendErr = ec;
    };
    auto receiver = [&]() -> task<void> {
        auto [acceptErr, socket] = co_await acceptor.async_accept();
        if (acceptErr) {
            co_return;
        }
        std::string buf(1 << 16, '\0');
        while (received.size() < head.size()) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buf));
            received.append(buf.data(), n);
            if (ec) {
                co_return;
            }
        }
    };
    net::co_spawn(io, receiver(), failOnException);
    net::co_spawn(io, sender(), failOnException);
    io.run_for(std::chrono::seconds(10));

    ASSERT_TRUE(sentAtOnce);
    EXPECT_LT(*sentAtOnce, head.size());  // the case under test: a rest was left
    EXPECT_FALSE(sendErr) << sendErr.message();
    EXPECT_TRUE(received == head) << received.size() << " bytes of " << head.size();
}

}  // namespace
}  // namespace pellix
