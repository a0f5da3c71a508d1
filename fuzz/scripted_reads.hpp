#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "http/loop/net.hpp"
#include "http/sides/parse_read.hpp"

namespace pellix {

// A message as a connection receives it, spelled out by a fuzz input: the first
// byte's low three bits say how many size bytes follow (none: the message comes in
// one read), each size byte b is a read of b + 1 bytes, and the sizes repeat until
// the message runs out. The next four bits size the body buffer (1 to 16 bytes),
// so small buffers stop the parser mid-piece; the top bit is a flag for the target.
struct readScript {
    std::string_view Message;
    std::vector<std::size_t> ReadSizes;
    std::size_t BodyRoom = 1;
    bool Flag = false;
};

inline readScript parseReadScript(const std::uint8_t* data, std::size_t size) {
    readScript script;
    if (size == 0) {
        return script;
    }
    std::size_t sizeBytes = std::min<std::size_t>(data[0] & 7u, size - 1);
    script.BodyRoom = 1 + (data[0] >> 3 & 15u);
    script.Flag = (data[0] & 0x80u) != 0;
    for (std::size_t i = 1; i <= sizeBytes; ++i) {
        script.ReadSizes.push_back(std::size_t{data[i]} + 1);
    }
    script.Message = {reinterpret_cast<const char*>(data) + 1 + sizeBytes, size - 1 - sizeBytes};
    return script;
}

// The read buffer of a connection whose reads follow a script. Every read moves
// the unconsumed bytes and the new ones into a block of exactly their size and
// frees the old block, so the sanitizer catches a view kept across a read and any
// look past the bytes received.
class scriptedReads {
public:
    explicit scriptedReads(const readScript& script) : script_(script) {}

    net::const_buffer data() const { return {bytes_.get(), size_}; }
    std::size_t size() const { return size_; }
    void consume(std::size_t n) {
        n = std::min(n, size_);
        if (n > 0) {
            std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
            size_ -= n;
        }
    }
    // Appends the next read; false at the end of the stream.
    bool read() {
        std::size_t left = script_.Message.size() - sent_;
        if (left == 0) {
            return false;
        }
        std::size_t n = left;
        if (!script_.ReadSizes.empty()) {
            n = std::min(n, script_.ReadSizes[reads_++ % script_.ReadSizes.size()]);
        }
        auto grown = std::make_unique<char[]>(size_ + n);
        if (size_ > 0) {
            std::memcpy(grown.get(), bytes_.get(), size_);
        }
        std::memcpy(grown.get() + size_, script_.Message.data() + sent_, n);
        bytes_ = std::move(grown);
        size_ += n;
        sent_ += n;
        return true;
    }

private:
    const readScript& script_;
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t sent_ = 0;  // bytes of the message read so far
    std::size_t reads_ = 0;
};

// parseFrom (http/sides/parse_read.hpp) with the scripted reads in place of the socket:
// its own steps between reads, and its own ending at the end of the stream.
template <bool isRequest>
errorCode parseFromScript(scriptedReads& in, http::basic_parser<isRequest>& parser, bool wholeHead) {
    for (bool mayParse = in.size() > 0;; mayParse = true) {
        if (mayParse) {
            errorCode ec;
            if (parseBuffered(in, parser, wholeHead, ec)) {
                return ec;
            }
        }
        if (!in.read()) {
            return parseAtEnd(parser);
        }
    }
}

}  // namespace pellix
