#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "http/loop/net.hpp"
#include "http/relay/pipe_cache.hpp"

namespace pellix {

// How a relay ended. Reading `from` and writing `to` fail apart, so a caller can
// tell which side let it down; a relay of a known length that got all its bytes
// has neither.
struct relayEnd {
    errorCode readError = {};  // net::error::eof when `from` ended first
    errorCode writeError = {};
    std::uint64_t moved = 0;  // bytes written to `to`
};

// Moves `length` bytes unchanged from `from` to `to`, or, with no length, every
// byte until `from` ends (readError is then net::error::eof). The kernel moves them
// socket to pipe to socket (splice) through a pipe from `pipes`, held only while
// bytes move; where splice is refused or no pipe can be had they are copied
// through `scratch` instead, read and written again before any wait, so one room
// may serve every relay of a thread. Bytes already read from `from` into
// user space are the caller's to send first. Closing either socket ends the relay
// at once.
// Puts both sockets in non-blocking mode, as splice and the relay's reads and
// writes need. Each switch is a system call, so a socket already switched (a
// tunnel's, at every burst) is left alone.
void makeNonBlocking(tcpSocket& a, tcpSocket& b);

task<relayEnd> relayStream(tcpSocket& to, tcpSocket& from, std::optional<std::uint64_t> length,
                           pipeCache& pipes, std::span<char> scratch);

// Moves what `from` has to give now, unchanged, as relayStream does, and
// returns with no error once `from` is dry; net::error::eof when it has ended.
task<relayEnd> relayReady(tcpSocket& to, tcpSocket& from, pipeCache& pipes, std::span<char> scratch);

}  // namespace pellix
