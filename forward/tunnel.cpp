#include "forward/tunnel.hpp"

#include <chrono>

#include "common/duration.hpp"
#include "http/loop/draining_read.hpp"
#include "http/loop/sending.hpp"
#include "http/relay/stream_relay.hpp"
#include "logging/escaped_exception.hpp"

namespace pellix {
namespace {

// Longer heads are not looked for.
constexpr std::size_t answerHeadLimit = 16 * 1024;

}  // namespace

tunnel::tunnel(tcpSocket upstream, tcpSocket client, pipeCache& pipes, relayBuffers& buffers)
    : upstream_(std::move(upstream)),
      client_(std::move(client)),
      pipes_(pipes),
      buffers_(buffers),
      done_(client_.get_executor()) {
    done_.expires_at(std::chrono::steady_clock::time_point::max());
    // Both are in non-blocking mode from the start (openSocket, adoptSocket); a
    // socket that is not yet gets it here.
    makeNonBlocking(upstream_, client_);
}

void tunnel::start() {
    // A message's bytes are read in one go; the next read then waits for more
    // rather than trying first and finding nothing (bench/syscalls.sh, tunnel).
    watchPeerClose(upstream_);
    watchPeerClose(client_);
    proxyBytes(up_);
    proxyBytes(down_);
}

void tunnel::close() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (meter_) {
        meter_->endMicros.store(unixMicros(), std::memory_order_release);
    }
    errorCode ignored;
    upstream_.close(ignored);
    client_.close(ignored);
    // Expired rather than cancelled, so a wait begun only now completes too.
    done_.expires_at(std::chrono::steady_clock::time_point::min());
}

void tunnel::proxyBytes(direction& way) {
    if (ended_) {
        return;
    }
    way.from.async_read_some(draining(way.from, net::buffer(way.first)),
                             [self = shared_from_this(), &way](errorCode ec, std::size_t n) {
                                 if (ec) {
                                     self->close();  // end of stream is the normal way out
                                     return;
                                 }
                                 self->passOn(way, n);
                             });
}

void tunnel::count(const direction& way, std::size_t n, const char* data) {
    bool down = &way == &down_;
    (down ? meter_->down : meter_->up).fetch_add(n, std::memory_order_relaxed);
    if (down && !answerNoted_ && data) {
        // The upstream's answer head, up to its empty line; it is read, like
        // the request's, only when someone looks.
        answerHead_.append(data, n);
        std::size_t end = answerHead_.find("\r\n\r\n");
        if (end != std::string::npos) {
            answerHead_.resize(end + 4);
            std::lock_guard hold(meter_->answerLock);
            meter_->answerHead = std::move(answerHead_);
        }
        answerNoted_ = end != std::string::npos || answerHead_.size() > answerHeadLimit;
        if (answerNoted_) {
            std::string().swap(answerHead_);
        }
    }
}

void tunnel::passOn(direction& way, std::size_t n) {
    if (meter_) {
        count(way, n, way.first.data());
    }
    sending out(way.to, net::buffer(way.first.data(), n));
    if (out.error()) {
        close();
        return;
    }
    bool full = n == way.first.size();
    if (out.finished()) {
        full ? moveTheRest(way) : proxyBytes(way);
        return;
    }
    // `to` takes the rest as it can; nothing else is read meanwhile.
    std::move(out).rest([self = shared_from_this(), &way, full](errorCode ec, std::size_t) {
        if (ec) {
            self->close();
            return;
        }
        full ? self->moveTheRest(way) : self->proxyBytes(way);
    });
}

void tunnel::moveTheRest(direction& way) {
    if (ended_) {
        return;
    }
    net::co_spawn(way.to.get_executor(), relayReady(way.to, way.from, pipes_, buffers_.scratch()),
                  [self = shared_from_this(), &way](std::exception_ptr e, relayEnd end) {
                      if (e) {
                          reportEscaped(e, "tunnel");  // and the tunnel ends, both sockets closed
                          self->close();
                          return;
                      }
                      if (self->meter_) {
                          self->count(way, end.moved, nullptr);
                      }
                      if (end.readError || end.writeError) {
                          self->close();
                          return;
                      }
                      self->proxyBytes(way);
                  });
}

}  // namespace pellix
