/*
 * Finds the process names behind listening sockets by matching socket inodes with the descriptor
 * links under /proc. socketOwners::names keeps an inode's last known holder and first checks that
 * one descriptor again; only inodes without a confirmed holder lead to a walk over the processes
 * in scanProc. Failed searches are remembered for a short time too, so a socket with no visible
 * owner does not cause a walk on every call. The cache is guarded by one mutex, and a name that
 * cannot be read is left empty.
 */
#include "ports/socket_owners.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace pellix {
namespace {

using namespace std::chrono_literals;

// How long an owner that was not found is taken as not to be found.
constexpr auto missingFor = 1s;

// A /proc entry's name as a number (a pid or a descriptor), or -1.
long numberOf(const char* name) {
    long value = -1;
    std::string_view text(name);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole name has to be a number, which drops entries such as "self", "." and "..".
    if (ec != std::errc() || end != text.data() + text.size()) {
        return -1;
    }
    return value;
}

// 0 stands for a link that cannot be read or is not a socket. readlinkat writes no closing NUL, so
// the length comes from its result; a longer target is cut at 64 bytes, while a socket link with a
// 20-digit inode needs 29.
std::uint64_t linkedInode(int dirFd, const char* name) {
    char link[64];
    ssize_t size = ::readlinkat(dirFd, name, link, sizeof link);
    if (size <= 0) {
        return 0;
    }
    return socketInodeOf(std::string_view(link, static_cast<std::size_t>(size)));
}

// Gives "" when the process has ended or its name cannot be read.
std::string readComm(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char text[64];
    ssize_t size = ::read(fd, text, sizeof text);
    ::close(fd);
    if (size <= 0) {
        return {};
    }
    return std::string(commName(std::string_view(text, static_cast<std::size_t>(size))));
}

// True while descriptor `fd` of `pid` is still the socket `inode`.
bool stillHolds(pid_t pid, int fd, std::uint64_t inode) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return linkedInode(AT_FDCWD, path.c_str()) == inode;
}

struct found {
    std::uint64_t Inode = 0;
    pid_t Pid = 0;
    int Fd = -1;
};

// Reads the descriptors of the processes of user `me` (all, for root), newest
// pid first, until every inode of `sought` (ascending) has its holder.
std::vector<found> scanProc(std::vector<std::uint64_t> sought, uid_t me) {
    std::vector<found> result;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return result;
    }
    std::vector<pid_t> pids;
    while (dirent* entry = ::readdir(proc)) {
        long pid = numberOf(entry->d_name);
        if (pid > 0) {
            pids.push_back(static_cast<pid_t>(pid));
        }
    }
    // Dev servers are mostly younger than the desktop around them.
    std::sort(pids.rbegin(), pids.rend());
    int procFd = ::dirfd(proc);
    for (pid_t pid : pids) {
        if (sought.empty()) {
            break;
        }
        std::string name = std::to_string(pid);
        struct stat info {};
        // Root skips the owner check. For others, a process that ended since the listing fails
        // fstatat and is passed over like a foreign one.
        if (me != 0 && (::fstatat(procFd, name.c_str(), &info, 0) != 0 || info.st_uid != me)) {
            continue;
        }
        int fdDir = ::openat(procFd, (name + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fdDir < 0) {
            continue;
        }
        // From here fds owns fdDir and closedir closes both, so the descriptor is closed by hand
        // only where fdopendir fails.
        DIR* fds = ::fdopendir(fdDir);
        if (!fds) {
            ::close(fdDir);
            continue;
        }
        while (dirent* entry = ::readdir(fds)) {
            long fd = numberOf(entry->d_name);
            if (fd < 0) {
                continue;
            }
            std::uint64_t inode = linkedInode(fdDir, entry->d_name);
            // The binary search needs sought ascending, and erasing keeps it so. An inode leaves
            // the list at its first match, so of a parent 900 and a child 950 sharing a socket,
            // 950 is reported.
            auto at = std::lower_bound(sought.begin(), sought.end(), inode);
            if (inode != 0 && at != sought.end() && *at == inode) {
                result.push_back({.Inode = inode, .Pid = pid, .Fd = static_cast<int>(fd)});
                sought.erase(at);
                if (sought.empty()) {
                    break;
                }
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return result;
}

}  // namespace

std::uint64_t socketInodeOf(std::string_view linkText) {
    constexpr std::string_view prefix = "socket:[";
    // At least one character must stand between the brackets. "socket:[48213]" has 14 characters,
    // 8 of them the prefix, which leaves 14 - 8 - 1 = 5 digits; "socket:[]" and "pipe:[7]" give 0.
    if (linkText.size() <= prefix.size() + 1 || !linkText.starts_with(prefix) || linkText.back() != ']') {
        return 0;
    }
    std::string_view digits = linkText.substr(prefix.size(), linkText.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return 0;
    }
    return inode;
}

std::string_view commName(std::string_view commText) {
    return commText.substr(0, commText.find('\n'));
}

// The result has one name per socket, at the same index. The lock is held through the walk, so a
// second caller waits and can then use what the first one found.
std::vector<std::string> socketOwners::names(const std::vector<listeningSocket>& sockets) {
    const uid_t me = ::geteuid();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::string> result(sockets.size());
    std::lock_guard lock(mutex_);

    // Entries for sockets not in this call are dropped, which keeps the cache no larger than the
    // current list and forgets closed sockets.
    std::erase_if(owners_, [&](const auto& entry) {
        return std::none_of(sockets.begin(), sockets.end(),
                            [&](const listeningSocket& s) { return s.Inode == entry.first; });
    });
    std::vector<std::uint64_t> sought;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const listeningSocket& s = sockets[i];
        if (me != 0 && s.Uid != me) {
            continue;  // another user's: its holders' descriptors are closed to us
        }
        auto known = owners_.find(s.Inode);
        if (known != owners_.end()) {
            const owner& o = known->second;
            // The name is read afresh even for a known holder, since a process can change it. A
            // holder that closed the descriptor or ended falls through to a new search.
            if (o.Pid != 0 && stillHolds(o.Pid, o.Fd, s.Inode)) {
                result[i] = readComm(o.Pid);
                continue;
            }
            // An owner missed at 10.0 s is not sought at 10.4 s but is again at 11.0 s. A call
            // that waited for the lock may hold a now earlier than Sought; the negative difference
            // counts as recent too.
            if (o.Pid == 0 && now - o.Sought < missingFor) {
                continue;
            }
        }
        sought.push_back(s.Inode);
    }
    if (sought.empty()) {
        return result;
    }
    std::sort(sought.begin(), sought.end());
    // Every sought inode is first noted as not found, with Pid 0; the walk then overwrites those
    // it finds, so the rest carry the time of this attempt.
    for (std::uint64_t inode : sought) {
        owners_[inode] = owner{.Pid = 0, .Fd = -1, .Sought = now};
    }
    for (const found& f : scanProc(sought, me)) {
        owners_[f.Inode] = owner{.Pid = f.Pid, .Fd = f.Fd, .Sought = now};
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i].Inode == f.Inode) {
                result[i] = readComm(f.Pid);
            }
        }
    }
    return result;
}

}  // namespace pellix
