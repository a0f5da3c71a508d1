#pragma once
#include <array>
#include <cstddef>
#include <memory>

#include "http/loop/net.hpp"
#include "http/relay/pipe_cache.hpp"
#include "http/relay/relay_buffers.hpp"
#include "http/wire/limits.hpp"
#include "inspect/exchange_store.hpp"

namespace pellix {

// A working tunnel: its two connections and the two directions that pass bytes
// between them until either ends. A direction is a read waiting on its socket
// with a plain handler, not a coroutine: an idle tunnel holds its two sockets, two
// small read buffers and two pending reads (bench/tunnel.sh, KiB per idle
// tunnel). Pending operations keep it alive.
class tunnel : public std::enable_shared_from_this<tunnel> {
public:
    // Bursts beyond a first read move through `pipes`, or are copied through the
    // scratch room of `buffers` where no pipe can be had.
    tunnel(tcpSocket upstream, tcpSocket client, pipeCache& pipes, relayBuffers& buffers);

    // Counts the bytes each way in `meter`, notes the upstream's answer head
    // there when it comes, and the time the tunnel closes. Before start().
    void meterWith(std::shared_ptr<tunnelMeter> meter) { meter_ = std::move(meter); }

    tcpSocket& upstream() { return upstream_; }
    tcpSocket& client() { return client_; }

    // Starts both directions: client bytes to the upstream, upstream bytes to the
    // client. When the first one ends (end of stream, error, reset) both
    // connections are closed, the upstream first, and whatever travels the other
    // way is cut off.
    void start();
    // Completes, with [ec], once the tunnel has ended.
    auto ended() { return done_.async_wait(); }
    // The upstream first, then the client; ends every wait on either.
    void close();

private:
    struct direction {
        tcpSocket& from;
        tcpSocket& to;
        std::array<char, limits::tunnelFirstReadSize> first = {};
    };

    // Waits for bytes on `way.from` by reading them: the read is the wait, so a
    // message crosses with one read and one write and no re-arming of epoll
    // (bench/tunnel.sh, ping-pong).
    void proxyBytes(direction& way);
    void passOn(direction& way, std::size_t n);
    // After a full read, what else waits moves through the kernel until `way.from`
    // is dry; then the direction waits again.
    void moveTheRest(direction& way);
    void count(const direction& way, std::size_t n, const char* data);

    tcpSocket upstream_;
    tcpSocket client_;
    pipeCache& pipes_;
    relayBuffers& buffers_;
    steadyTimer done_;  // expires when the tunnel ends, not before
    direction up_{client_, upstream_};
    direction down_{upstream_, client_};
    bool ended_ = false;
    std::shared_ptr<tunnelMeter> meter_;  // null unless the tunnel is recorded
    std::string answerHead_;              // the upstream's first bytes, until its head is whole
    bool answerNoted_ = false;
};

}  // namespace pellix
