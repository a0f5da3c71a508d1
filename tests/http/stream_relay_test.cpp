// The relay between two real loopback sockets, through the kernel and, when no
// pipe can be had, by copying: every byte arrives, in order, and a relay of known
// length stops at its last byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "http/relay/relay_buffers.hpp"
#include "http/relay/stream_relay.hpp"
#include "tests/support/fail_on_exception.hpp"
#include "tests/support/socket_pair.hpp"

namespace pellix {
namespace {

using tcp = net::ip::tcp;

std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// While it lives, this process can open no further descriptor: pipe2 fails, as
// it does for a proxy out of descriptors.
class noMoreDescriptors {
public:
    noMoreDescriptors() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~noMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

struct relayOutcome {
    std::string received;
    relayEnd end;
};

// Sends `bytes` into one pair, relays from its far end into the near end of a
// second pair, and reads what comes out of that one until it closes.
relayOutcome relayThrough(const std::string& bytes, std::optional<std::uint64_t> length, bool senderCloses,
                          bool withoutPipes) {
    net::io_context io(1);
    pipeCache pipes;
    relayBuffers buffers;
    auto in = connectedPair(io);
    auto out = connectedPair(io);
    std::optional<noMoreDescriptors> tight;
    if (withoutPipes) {
        tight.emplace();
    }
    relayOutcome outcome;
    auto send = [&]() -> task<void> {
        co_await net::async_write(in.a, net::buffer(bytes));
        if (senderCloses) {
            in.a.shutdown(tcp::socket::shutdown_send);
        }
    };
    auto relay = [&]() -> task<void> {
        if (length) {
            outcome.end = co_await relayStream(out.a, in.b, *length, pipes, buffers.scratch());
        } else {
            // What is there each time the socket turns readable, as a tunnel does.
            for (;;) {
                auto end = co_await relayReady(out.a, in.b, pipes, buffers.scratch());
                outcome.end.moved += end.moved;
                if (end.readError || end.writeError) {
                    outcome.end.readError = end.readError;
                    outcome.end.writeError = end.writeError;
                    break;
                }
                co_await in.b.async_wait(net::socket_base::wait_read);
            }
        }
        out.a.shutdown(tcp::socket::shutdown_send);
    };
    auto receive = [&]() -> task<void> {
        char buf[64 * 1024];
        for (;;) {
            auto [ec, n] = co_await out.b.async_read_some(net::buffer(buf));
            outcome.received.append(buf, n);
            if (ec) {
                break;
            }
        }
    };
    net::co_spawn(io, send(), failOnException);
    net::co_spawn(io, receive(), failOnException);
    // The relay starts once the sender's bytes are on their way.
    net::co_spawn(io, relay(), failOnException);
    io.run_for(std::chrono::seconds(20));
    return outcome;
}

TEST(relayStream, movesEveryByteInOrderThroughTheKernelOrByCopying) {
    const auto bytes = pattern(3 * 1024 * 1024 + 17);
    for (bool withoutPipes : {false, true}) {
        SCOPED_TRACE(withoutPipes ? "copying: no descriptor for a pipe" : "through a pipe");
        // A known length stops at its last byte though more follows.
        auto bounded = relayThrough(bytes, 2 * 1024 * 1024 + 5, false, withoutPipes);
        EXPECT_TRUE(bounded.received == bytes.substr(0, 2 * 1024 * 1024 + 5)) << bounded.received.size();
        EXPECT_FALSE(bounded.end.readError);
        EXPECT_FALSE(bounded.end.writeError);
        EXPECT_EQ(bounded.end.moved, 2u * 1024 * 1024 + 5);

        // A length the sender does not fill: the end of its stream ends the relay.
        auto cut = relayThrough(bytes, bytes.size() + 100, true, withoutPipes);
        EXPECT_TRUE(cut.received == bytes) << cut.received.size();
        EXPECT_EQ(cut.end.readError, net::error::eof);

        // What is there, again and again until the sender ends: everything.
        auto whole = relayThrough(bytes, std::nullopt, true, withoutPipes);
        EXPECT_TRUE(whole.received == bytes) << whole.received.size();
        EXPECT_EQ(whole.end.readError, net::error::eof);
        EXPECT_EQ(whole.end.moved, bytes.size());
    }
}

}  // namespace
}  // namespace pellix
