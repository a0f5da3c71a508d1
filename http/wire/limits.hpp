#pragma once
#include <cstddef>

// The sizes the wire layer reads, keeps and relays with, in one place. Each says
// why it is what it is; the benchmark named is the one that moves when it changes.
namespace pellix::limits {

// Heads, both hops: as large as mainstream servers allow, beyond which a head is
// refused (431 from a client, a 502 for an upstream's).
inline constexpr std::size_t requestHeadLimit = 1 << 20;
inline constexpr std::size_t responseHeadLimit = 1 << 20;

// Room for one read of a message the parser takes, head or body: a whole small
// request or answer in one read.
inline constexpr std::size_t readSize = 64 * 1024;
// The least room a read of a message is given (Beast's own least is 512 bytes):
// a browser's request with its cookies, or a dev server's answer carrying a
// module of some KB, comes in one read and leaves in one write, where 512 bytes
// took two reads for the one and a splice through a pipe for the other
// (bench/pageload.sh, system calls per request). As much as a read buffer keeps
// between exchanges, so once grown it stays.
inline constexpr std::size_t leastReadRoom = 16 * 1024;
// Room for one read of a request body the parser takes piece by piece.
inline constexpr std::size_t bodyReadSize = 64 * 1024;

// An unread request body up to this size is read off so the connection can take
// another request; a larger one is not worth it and the connection closes.
inline constexpr std::size_t drainLimit = 256 * 1024;
// Room the drain reads through.
inline constexpr std::size_t drainReadSize = 16 * 1024;

// A response's first piece up to this size goes out in the head's own buffer:
// one buffer is one send(), several are a sendmsg() with a vector for the kernel
// to copy in (bench/compare.sh, CPU per request).
inline constexpr std::size_t joinedPieceLimit = 1024;

// A read buffer, client's or upstream's, keeps at most this much room between
// exchanges: no upload- or body-sized buffer outlives the exchange that needed it
// (bench/idle.sh, KiB per kept-alive connection).
inline constexpr std::size_t keptReadBufferSize = 16 * 1024;

// A relay buffer: one piece of a body that is parsed on its way (chunked, or
// read ahead with its head), and the copying room of a relay that gets no pipe.
inline constexpr std::size_t relayBufferSize = 32 * 1024;
// The copying room of relays that are read and written again before any wait,
// one per worker (a tunnel's bursts when splice is refused or no pipe is free).
inline constexpr std::size_t scratchSize = 64 * 1024;

// What a tunnel direction reads at once while it waits. Most tunnel messages fit,
// and cross with one read and one write; it sits in every idle tunnel twice, so
// it stays small (bench/tunnel.sh, KiB per idle tunnel).
inline constexpr std::size_t tunnelFirstReadSize = 256;

// The pipes a splice relay moves bytes through. A pipe takes 64 KiB by default;
// a larger one halves the system calls of a bulk transfer (bench/tunnel.sh,
// bench/stream.sh) and costs nothing while it is empty. Where the system refuses
// it, the default stays.
inline constexpr int pipeSize = 256 * 1024;

// What a worker keeps between uses, each bounded so that a burst of connections
// leaves no heap strewn with freed ones (bench/idle.sh, KiB after a spike):
inline constexpr std::size_t keptExchangeStates = 64;  // states quiet connections gave back
inline constexpr std::size_t keptRelayBuffers = 64;    // relay buffers between exchanges
inline constexpr std::size_t keptPipes = 16;           // empty pipes between relays
inline constexpr std::size_t idlePerUpstream = 64;     // pooled connections per upstream address
// Connections that wait for their next request holding their exchange state, so
// they read it with no re-arm of epoll (bench/syscalls.sh); more wait with none.
inline constexpr std::size_t maxParkedReads = 64;

}  // namespace pellix::limits
