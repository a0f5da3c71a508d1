#include "http/relay/stream_relay.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "http/loop/sending.hpp"

namespace pellix {
namespace {

// Moves without a wait before the task lets other connections of the thread run.
constexpr int stepsPerTurn = 16;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// splice(2) is not offered for every pair of descriptors; the relay copies then.
bool spliceRefused(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

errorCode systemError(int err) { return errorCode(err, boost::system::system_category()); }

// The pipe a relay holds while bytes are in flight, and how many are in it.
class heldPipe {
public:
    explicit heldPipe(pipeCache& cache) : cache_(cache) {}
    heldPipe(const heldPipe&) = delete;
    heldPipe& operator=(const heldPipe&) = delete;
    ~heldPipe() { release(); }

    bool take() {
        if (!pipe_.open()) {
            pipe_ = cache_.take();
        }
        return pipe_.open();
    }
    void release() {
        cache_.giveBack(pipe_, bytes == 0);
        pipe_ = {};
        bytes = 0;
    }
    const splicePipe& pipe() const { return pipe_; }

    std::size_t bytes = 0;

private:
    pipeCache& cache_;
    splicePipe pipe_;
};

// Moves `length` bytes (or until the end of `from` when nullopt). With `untilDry`
// it returns, with no error, as soon as `from` has nothing to give instead of
// waiting for more.
task<relayEnd> moveBytes(tcpSocket& to, tcpSocket& from, std::optional<std::uint64_t> length,
                         pipeCache& pipes, std::span<char> scratch, bool untilDry) {
    relayEnd end;
    std::uint64_t left = length.value_or(std::numeric_limits<std::uint64_t>::max());
    heldPipe held(pipes);
    bool copy = false;  // splice refused: bytes go through user space
    std::vector<char> pending;
    int steps = 0;
    constexpr int spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

    while (left > 0 || held.bytes > 0) {
        if (++steps > stepsPerTurn) {
            steps = 0;
            co_await net::post(co_await net::this_coro::executor, awaitToken{});
        }
        if (held.bytes > 0) {
            // Out of the pipe first: it is filled only when empty, so a refusal to
            // fill it always means `from` has nothing.
            auto m = ::splice(held.pipe().readEnd, nullptr, to.native_handle(), nullptr, held.bytes, spliceFlags);
            if (m > 0) {
                held.bytes -= static_cast<std::size_t>(m);
                end.moved += static_cast<std::uint64_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m < 0 && wouldBlock(errno)) {
                steps = 0;
                if (auto [ec] = co_await to.async_wait(net::socket_base::wait_write); ec) {
                    end.writeError = ec;
                    co_return end;
                }
                continue;
            }
            end.writeError = m < 0 ? systemError(errno) : net::error::broken_pipe;
            co_return end;
        }
        if (!copy && !held.take()) {
            copy = true;
        }
        if (!copy) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, held.pipe().size));
            auto n = ::splice(from.native_handle(), nullptr, held.pipe().writeEnd, nullptr, want, spliceFlags);
            if (n > 0) {
                held.bytes = static_cast<std::size_t>(n);
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) {
                end.readError = net::error::eof;
                co_return end;
            }
            if (errno == EINTR) {
                continue;
            }
            if (!wouldBlock(errno)) {
                if (!spliceRefused(errno)) {
                    end.readError = systemError(errno);
                    co_return end;
                }
                copy = true;
                held.release();
                continue;
            }
            // Nothing to move: wait without a pipe.
            held.release();
        } else {
            // Read and written again before any wait, so one scratch room serves
            // every relay of the thread; only bytes `to` cannot take yet are kept.
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
            errorCode readErr;
            std::size_t n = from.read_some(net::buffer(scratch.data(), want), readErr);
            if (!readErr) {
                left -= n;
                sending out(to, net::buffer(scratch.data(), n));
                if (out.error()) {
                    end.writeError = out.error();
                    co_return end;
                }
                if (!out.finished()) {
                    // The scratch room is the thread's: what waits is copied out.
                    pending.assign(scratch.data() + out.sent(), scratch.data() + n);
                    auto [ec, m] = co_await net::async_write(to, net::buffer(pending));
                    pending = {};
                    if (ec) {
                        end.writeError = ec;
                        co_return end;
                    }
                    steps = 0;
                }
                end.moved += n;
                continue;
            }
            if (readErr != net::error::would_block && readErr != net::error::try_again) {
                end.readError = readErr;  // end of stream is the normal way out
                co_return end;
            }
        }
        if (untilDry) {
            co_return end;
        }
        steps = 0;
        if (auto [ec] = co_await from.async_wait(net::socket_base::wait_read); ec) {
            end.readError = ec;
            co_return end;
        }
    }
    co_return end;
}

}  // namespace

void makeNonBlocking(tcpSocket& a, tcpSocket& b) {
    errorCode ignored;
    for (tcpSocket* s : {&a, &b}) {
        if (!s->non_blocking()) {
            s->non_blocking(true, ignored);
        }
    }
}

task<relayEnd> relayStream(tcpSocket& to, tcpSocket& from, std::optional<std::uint64_t> length,
                           pipeCache& pipes, std::span<char> scratch) {
    makeNonBlocking(to, from);
    return moveBytes(to, from, length, pipes, scratch, false);
}

task<relayEnd> relayReady(tcpSocket& to, tcpSocket& from, pipeCache& pipes, std::span<char> scratch) {
    makeNonBlocking(to, from);
    return moveBytes(to, from, std::nullopt, pipes, scratch, true);
}

}  // namespace pellix
