#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/incoming_request.hpp"
#include "http/loop/net.hpp"
#include "http/loop/waiting_list.hpp"
#include "http/sides/client_watch.hpp"
#include "http/wire/limits.hpp"
#include "http/wire/read_room.hpp"
#include "http/wire/request_parser.hpp"
#include "http/wire/response_fields.hpp"
#include "inspect/exchange_capture.hpp"

namespace pellix {

// What a client connection needs only while an exchange is on: the bytes read
// ahead, the parser, the request, the response being written and the client
// watch. A kept-alive connection keeps it while its client is busy and gives it
// back to its worker's exchangeStates once it has waited a while for the next
// request (bench/idle.sh, KiB per idle keep-alive connection).
struct exchangeState {
    beast::flat_buffer buffer;
    incomingRequest request;
    std::optional<requestParser> parser;  // parses into `request`
    responseFields fields;
    std::string head;
    std::string upstreamHead;  // the request's head as it goes to the upstream
    std::shared_ptr<clientWatchState> watch;  // the last exchange's, for reuse
    exchangeCapture capture;  // what the exchange shows, when exchanges are recorded
    // The connection closes after this exchange: the request asked for it or
    // cannot be trusted, its body was cut off, or the response head said so.
    bool closeAfter = false;
};

class exchangeStates;

// A connection's read of the first bytes of its next request, listed with its
// worker's exchangeStates while it waits holding its exchange state.
struct parkedRead : waitingEntry {
    parkedRead() = default;
    parkedRead(const parkedRead&) = delete;
    parkedRead& operator=(const parkedRead&) = delete;
    ~parkedRead();

    exchangeStates* owner = nullptr;
    tcpSocket* socket = nullptr;
    bool reclaimed = false;  // the read was cancelled to take the state back
};

// The exchange states of one worker's connections.
//
// A connection waiting for its next request keeps its state, and so reads the
// request straight into it: no wait for readiness first, which the reactor would
// re-arm with an epoll_ctl each time (bench/syscalls.sh). The read waits for
// epoll without trying first, as the last one took all there was
// (draining_read.hpp). A wait that lasts past `reclaimDelay` is cancelled from
// this list's timer, and the connection then gives its state back and waits
// holding nothing but its socket.
//
// At most `limits::maxParkedReads` connections wait so at once. Beyond them a connection
// reads without waiting and, when nothing is there yet, gives the state back
// before it waits: a burst of quiet connections then takes no more states than
// the busy ones need, and leaves no heap strewn with freed ones
// (bench/idle.sh, KiB per idle and per unused connection).
//
// States come back with the room their strings and buffer have grown to, so the
// steady keep-alive path allocates nothing per request, while the states kept
// spare are bounded.
class exchangeStates {
public:
    static constexpr auto reclaimDelay = std::chrono::milliseconds(500);

    explicit exchangeStates(executorType ex) : parked_(std::move(ex), reclaimDelay, 2, reclaim, this) {}
    exchangeStates(const exchangeStates&) = delete;
    exchangeStates& operator=(const exchangeStates&) = delete;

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
        if (free_.size() >= limits::keptExchangeStates) {
            return;
        }
        tidy(*state);
        state->parser.reset();
        if (state->watch && state->watch->gone) {
            state->watch.reset();  // its client's leaving is no concern of the next
        }
        free_.push_back(std::move(state));
    }

    // Readies a state kept by its connection for the next request: no
    // upload-sized buffer is kept past the exchange that needed it.
    static void tidy(exchangeState& state) {
        giveBackSpareRoom(state.buffer);
        state.capture.giveBackSpareRoom();
    }

    // Whether another read may wait holding its state.
    bool mayPark() const { return parked_.size() < limits::maxParkedReads; }
    // Lists a read of `socket` waiting for a request; unpark() once it completes.
    void park(parkedRead& read, tcpSocket& socket);
    void unpark(parkedRead& read) { parked_.remove(read); }

private:
    static void reclaim(void* self, waitingEntry& entry);

    std::vector<std::unique_ptr<exchangeState>> free_;
    // Reads waiting for a request; swept from those waiting at the previous tick
    // already, so from connections quiet for between one and two delays.
    waitingList parked_;
};

}  // namespace pellix
