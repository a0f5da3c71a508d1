#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ports/listening_sockets.hpp"

namespace pellix {

// "socket:[<inode>]", a descriptor's link text for a socket: the inode, or 0 for
// any other text. Pure.
std::uint64_t socketInodeOf(std::string_view linkText);

// The short name of a process, /proc/<pid>/comm without its line feed: never its
// command line, which can hold secrets. Pure.
std::string_view commName(std::string_view commText);

// Which process holds each listening socket, by its short name, where this process
// may look: /proc/<pid>/fd of processes of its own user (all of them as root).
// Sockets of other users, and processes that refuse the look, give no name.
//
// Finding an owner means reading descriptors' links across /proc, so each found
// owner is remembered with the descriptor that held the socket: later calls check
// that one link and read the name afresh. A socket whose owner was not found is
// looked for again at most once a second. Safe from any thread.
class socketOwners {
public:
    // One name per socket, in order; "" where none can be seen.
    std::vector<std::string> names(const std::vector<listeningSocket>& sockets);

private:
    struct owner {
        pid_t Pid = 0;  // 0: not found
        int Fd = -1;
        std::chrono::steady_clock::time_point Sought{};
    };

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, owner> owners_;
};

}  // namespace pellix
