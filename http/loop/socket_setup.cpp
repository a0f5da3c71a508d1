#include "http/loop/socket_setup.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#if PELLIX_ASIO_INTERNALS
#include "http/loop/asio_internals.hpp"
#endif

namespace pellix {
namespace {

// A descriptor created non-blocking, by this process and not duplicated: Asio's
// assign() cannot know either, and assumes neither. Through the public
// interface, Asio is told it is non-blocking with a call that sets it so again.
void markNonBlocking(tcpSocket& socket) {
#if PELLIX_ASIO_INTERNALS
    namespace ops = net::detail::socket_ops;
    auto& state = asioInternals::implementationOf::of(socket).state_;
    state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::non_blocking);
#else
    errorCode ignored;
    socket.non_blocking(true, ignored);
#endif
}

// The reactor keeps a small state for every descriptor it has registered, and
// keeps it for reuse after the descriptor closes. Allocated among the
// connections' other memory, those states would keep nearly every page of a
// spike of connections resident after they all closed (bench/idle.sh, memory
// after a spike). The registrations made here take them from an area of their
// own instead, reserved once and filled in order; they are never returned, as
// the reactor never frees them while it runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLIX_REGISTRATION_AREA 0  // the sanitizers' allocators stay in charge
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELLIX_REGISTRATION_AREA 0
#endif
#endif
#ifndef PELLIX_REGISTRATION_AREA
#define PELLIX_REGISTRATION_AREA 1
#endif

#if PELLIX_REGISTRATION_AREA
class registrationArea {
public:
    // Address space only: a page takes memory once it is written.
    static constexpr std::size_t reserved = std::size_t{1} << 30;

    // Null when the area is full or cannot be reserved; the caller then takes
    // the memory from the heap.
    void* allocate(std::size_t size) {
        std::uintptr_t base = base_.load(std::memory_order_acquire);
        if (base == 0) {
            base = reserve();
            if (base == 0) {
                return nullptr;
            }
        }
        std::size_t rounded = (size + 15) & ~std::size_t{15};
        std::size_t at = used_.fetch_add(rounded, std::memory_order_relaxed);
        if (at + rounded > reserved) {
            return nullptr;
        }
        return reinterpret_cast<void*>(base + at);
    }

    bool owns(const void* p) const {
        auto base = base_.load(std::memory_order_relaxed);
        return reinterpret_cast<std::uintptr_t>(p) - base < reserved && base != 0;
    }

private:
    std::uintptr_t reserve() {
        static const std::uintptr_t once = [] {
            void* p = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            return p == MAP_FAILED ? std::uintptr_t{0} : reinterpret_cast<std::uintptr_t>(p);
        }();
        if (once != 0) {
            base_.store(once, std::memory_order_release);
        }
        return once;
    }

    std::atomic<std::uintptr_t> base_{0};
    std::atomic<std::size_t> used_{0};
};

registrationArea area;
// Read by operator new, which takes no argument a caller could hand this down
// in: the one thread_local outside a thread's workerState.
thread_local bool registering = false;

// Registers `fd` with the socket's reactor, whose new state (if it needs one)
// comes from the area.
void assignInArea(tcpSocket& socket, const net::ip::tcp& protocol, int fd, errorCode& ec) {
    registering = true;
    socket.assign(protocol, fd, ec);
    registering = false;
}
#else
void assignInArea(tcpSocket& socket, const net::ip::tcp& protocol, int fd, errorCode& ec) {
    socket.assign(protocol, fd, ec);
}
#endif

}  // namespace

errorCode openSocket(tcpSocket& socket, const net::ip::tcp& protocol) {
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        return errorCode(errno, boost::system::system_category());
    }
    if (auto ec = adoptSocket(socket, protocol, fd)) {
        return ec;
    }
#if PELLIX_ASIO_INTERNALS
    // Nothing can have come before the registration, which reports whatever
    // comes after: the first read waits for epoll instead of trying at once and
    // finding nothing, as it would on a new upstream connection after the request.
    if (auto* state = asioInternals::implementationOf::of(socket).reactor_data_) {
        asioInternals::tryReadAtOnce(*state) = false;
    }
#endif
    return {};
}

errorCode adoptSocket(tcpSocket& socket, const net::ip::tcp& protocol, int fd) {
    errorCode ec;
    assignInArea(socket, protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    markNonBlocking(socket);
    return ec;
}

}  // namespace pellix

#if PELLIX_REGISTRATION_AREA
// The program's allocation functions: the heap's, except for what a
// registration above allocates. Every other form of new and delete calls these.
void* operator new(std::size_t size) {
    if (pellix::registering) [[unlikely]] {
        if (void* p = pellix::area.allocate(size)) {
            return p;
        }
    }
    for (;;) {
        if (void* p = std::malloc(size == 0 ? 1 : size)) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void operator delete(void* p) noexcept {
    if (pellix::area.owns(p)) [[unlikely]] {
        return;  // kept in the area
    }
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif
