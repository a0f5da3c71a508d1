#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/incoming_request.hpp"
#include "http/client_watch.hpp"
#include "http/net.hpp"
#include "http/request_parser.hpp"
#include "http/response_fields.hpp"

namespace pellix {

// What a client connection needs only while an exchange is on: the bytes read
// ahead, the parser, the request, the response being written and the client
// watch. A keep-alive connection that waits for its next request holds none of
// it: it is handed back to its worker's exchangeStates between requests and taken
// again once the client sends (bench/idle.sh, KiB per idle keep-alive connection).
struct exchangeState {
    beast::flat_buffer buffer;
    incomingRequest request;
    std::optional<requestParser> parser;  // parses into `request`
    responseFields fields;
    std::string head;
    std::shared_ptr<clientWatchState> watch;  // the last exchange's, for reuse
};

// The exchange states of one worker's connections between their exchanges. A
// state comes back with the room its strings and buffer have grown to, so the
// steady keep-alive path allocates nothing per request (bench/compare.sh), while
// the states kept are bounded by how many exchanges run at once, not by how many
// connections are open.
class exchangeStates {
public:
    std::unique_ptr<exchangeState> take() {
        if (free_.empty()) {
            return std::make_unique<exchangeState>();
        }
        auto state = std::move(free_.back());
        free_.pop_back();
        return state;
    }

    // Takes back a state whose buffer holds no unread bytes.
    void giveBack(std::unique_ptr<exchangeState> state) {
        if (free_.size() >= maxKept) {
            return;
        }
        if (state->buffer.capacity() > keptBufferSize) {
            state->buffer.shrink_to_fit();  // no upload-sized buffer kept for the next request
        }
        state->parser.reset();
        if (state->watch && state->watch->gone) {
            state->watch.reset();  // its client's leaving is no concern of the next
        }
        free_.push_back(std::move(state));
    }

private:
    static constexpr std::size_t maxKept = 64;
    static constexpr std::size_t keptBufferSize = 16 * 1024;

    std::vector<std::unique_ptr<exchangeState>> free_;
};

}  // namespace pellix
