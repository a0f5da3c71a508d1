#pragma once
#include <algorithm>
#include <cstddef>

#include "http/wire/beast_http.hpp"
#include "http/wire/limits.hpp"

namespace pellix {

// The room of a message's read buffer. Beast reads no more than the buffer's free
// room at a time: a message gets at least leastReadRoom, a body streaming in
// pieces is given room for big ones, and the room is given back once the buffer
// is empty, so a kept connection keeps no body-sized buffer.

// The room for the next read into `buffer`: what it has free, at least
// leastReadRoom, at most readSize.
inline std::size_t readRoom(const beast::flat_buffer& buffer) {
    return std::min(limits::readSize, std::max(limits::leastReadRoom, buffer.capacity() - buffer.size()));
}

// Makes `room` bytes free in `buffer` for a body's next reads.
inline void makeBodyRoom(beast::flat_buffer& buffer, std::size_t room) {
    if (buffer.capacity() - buffer.size() < room) {
        buffer.reserve(buffer.size() + room);
    }
}

// Gives back the room an empty buffer grew past what a kept connection keeps.
inline void giveBackSpareRoom(beast::flat_buffer& buffer) {
    if (buffer.size() == 0 && buffer.capacity() > limits::keptReadBufferSize) {
        buffer.shrink_to_fit();
    }
}

}  // namespace pellix
