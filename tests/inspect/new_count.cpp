// Replaces the global operator new and delete of inspect_test with ones that
// count their calls and pass them on to malloc and free. libstdc++'s array and
// nothrow forms call the plain one, so they are counted too.
#include "tests/inspect/new_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> calls{0};

}  // namespace

namespace pellix {

std::uint64_t newCalls() { return calls.load(std::memory_order_relaxed); }

}  // namespace pellix

void* operator new(std::size_t size) {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
