#pragma once
#include <cstddef>
#include <vector>

namespace pellix {

// A pipe that bytes pass through on their way from one socket to another with
// splice(2), so they never come up into user space.
struct splicePipe {
    int readEnd = -1;
    int writeEnd = -1;
    std::size_t size = 0;  // what the pipe holds at most
    bool open() const { return readEnd >= 0; }
};

// The pipes of one worker. A relay takes one while bytes move and gives it back
// empty before it waits for more, so an idle tunnel or connection holds none and a
// busy worker opens a few once. Not thread-safe: one per worker.
class pipeCache {
public:
    pipeCache() = default;
    pipeCache(const pipeCache&) = delete;
    pipeCache& operator=(const pipeCache&) = delete;
    ~pipeCache();

    // A pipe, or a closed one when the system gives none (out of descriptors, or
    // splice unsupported): the caller copies instead.
    splicePipe take();
    // Keeps an empty pipe for the next relay; one that still holds bytes (its
    // write failed) is closed, as are pipes past what the cache keeps.
    void giveBack(splicePipe pipe, bool empty);

private:
    std::vector<splicePipe> free_;
};

}  // namespace pellix
