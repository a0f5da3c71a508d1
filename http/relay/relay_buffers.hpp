#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "http/wire/limits.hpp"

namespace pellix {

// The buffers one worker moves bytes through. An exchange borrows one for as long
// as it relays a body and gives it back, so the steady state allocates none and an
// idle connection holds none; the one scratch room serves copies that need no
// room across a wait (a tunnel's bursts where no pipe can be had).
class relayBuffers {
public:
    static constexpr std::size_t bufferSize = limits::relayBufferSize;
    using buffer = std::array<char, bufferSize>;

    // A borrowed buffer, given back when the lease goes.
    class lease {
    public:
        lease(relayBuffers& owner, std::unique_ptr<buffer> buf) : owner_(owner), buf_(std::move(buf)) {}
        lease(const lease&) = delete;
        lease& operator=(const lease&) = delete;
        ~lease() { owner_.giveBack(std::move(buf_)); }
        buffer& get() { return *buf_; }

    private:
        relayBuffers& owner_;
        std::unique_ptr<buffer> buf_;
    };

    lease borrow() {
        if (free_.empty()) {
            return lease(*this, std::make_unique<buffer>());
        }
        auto buf = std::move(free_.back());
        free_.pop_back();
        return lease(*this, std::move(buf));
    }

    // Room for bytes that are read and written again before the next wait, shared
    // by every relay of the worker that copies because it could get no pipe. Made
    // on first use.
    std::span<char> scratch() {
        if (!scratch_) {
            scratch_ = std::make_unique_for_overwrite<std::array<char, limits::scratchSize>>();
        }
        return *scratch_;
    }

private:
    void giveBack(std::unique_ptr<buffer> buf) {
        if (free_.size() < limits::keptRelayBuffers) {
            free_.push_back(std::move(buf));
        }
    }

    std::vector<std::unique_ptr<buffer>> free_;
    std::unique_ptr<std::array<char, limits::scratchSize>> scratch_;
};

}  // namespace pellix
