/*
 * Hands out non-blocking pipes, reusing the one given back last before opening another, and closes
 * those it still keeps when destroyed.
 */
#include "http/relay/pipe_cache.hpp"

#include "http/wire/limits.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace pellix {
namespace {


void closePipe(const splicePipe& pipe) {
    ::close(pipe.readEnd);
    ::close(pipe.writeEnd);
}

}  // namespace

pipeCache::~pipeCache() {
    for (const auto& pipe : free_) {
        closePipe(pipe);
    }
}

splicePipe pipeCache::take() {
    if (!free_.empty()) {
        auto pipe = free_.back();
        free_.pop_back();
        return pipe;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return {};
    }
    splicePipe pipe{.readEnd = ends[0], .writeEnd = ends[1]};
    int size = ::fcntl(pipe.writeEnd, F_SETPIPE_SZ, limits::pipeSize);
    // A refused resize leaves the pipe usable at its old size, so that size is asked for instead.
    if (size <= 0) {
        size = ::fcntl(pipe.writeEnd, F_GETPIPE_SZ);
    }
    if (size <= 0) {
        closePipe(pipe);
        return {};
    }
    pipe.size = static_cast<std::size_t>(size);
    return pipe;
}

void pipeCache::giveBack(splicePipe pipe, bool empty) {
    if (!pipe.open()) {
        return;
    }
    // Bytes left inside would come out ahead of the next relay's own and reach the wrong socket.
    if (!empty || free_.size() >= limits::keptPipes) {
        closePipe(pipe);
        return;
    }
    free_.push_back(pipe);
}

}  // namespace pellix
