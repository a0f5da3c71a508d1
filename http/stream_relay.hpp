#pragma once
#include <cstdint>
#include <optional>

#include "http/net.hpp"
#include "http/worker_state.hpp"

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
// socket to pipe to socket (splice) through a pipe of the worker's, held only
// while bytes move; where splice is refused or no pipe can be had they are copied
// through the worker's scratch room instead. Bytes already read from `from` into
// user space are the caller's to send first. Closing either socket ends the relay
// at once.
task<relayEnd> relayStream(tcpSocket& to, tcpSocket& from, std::optional<std::uint64_t> length,
                           workerState& worker);

// Moves what `from` has to give now, unchanged, as relayStream does, and
// returns with no error once `from` is dry; net::error::eof when it has ended.
task<relayEnd> relayReady(tcpSocket& to, tcpSocket& from, workerState& worker);

}  // namespace pellix
