#pragma once
#include <chrono>
#include <memory>

#include "http/loop/net.hpp"
#include "http/loop/waiting_list.hpp"

namespace pellix {

// One watch of a client: what its guard, the arming list and its waiting peek
// share. The peek's handler may run after the guard has gone, so it holds a share.
// Listed (waitingEntry) while it waits to be armed.
struct clientWatchState : waitingEntry, std::enable_shared_from_this<clientWatchState> {
    tcpSocket* client = nullptr;
    tcpSocket* abortTarget = nullptr;
    steadyTimer* abortTimer = nullptr;  // cancelled instead, when the wait is on a timer
    bool active = false;   // the guard still holds it
    bool armed = false;    // the peek was started for this watch
    bool peeking = false;  // the peek's handler has not run yet: the state is not free for another watch
    bool gone = false;     // the client closed or failed while watched
    char peek = 0;
};

class clientWatches;

// Holds a watch for as long as it lives; moving it hands the watch on.
class watchGuard {
public:
    watchGuard() = default;
    watchGuard(clientWatches& owner, std::shared_ptr<clientWatchState> state)
        : owner_(&owner), state_(std::move(state)) {}
    watchGuard(watchGuard&&) = default;
    watchGuard& operator=(watchGuard&&) = delete;
    ~watchGuard();
    // The client closed or failed; its abort target has been closed.
    bool clientGone() const { return state_ && state_->gone; }

private:
    clientWatches* owner_ = nullptr;
    std::shared_ptr<clientWatchState> state_;
};

// The client-gone watches of one worker. A watch is a one-byte peek that waits on
// the client while its handler waits on something else: when the client closes or
// fails, the abort target is closed, so every wait on it ends at once. Bytes the
// client sends meanwhile (a pipelined request) stay unread, and watching stops.
//
// Most exchanges end within a millisecond, long before their client could matter,
// so a watch is armed (a waiting peek, one system call) only for those still
// running at the next tick of this list's timer, within `armDelay`
// (bench/compare.sh shows the small keep-alive path without that call).
class clientWatches {
public:
    static constexpr auto armDelay = std::chrono::milliseconds(100);

    explicit clientWatches(executorType ex) : waiting_(std::move(ex), armDelay, 1, armExpired, this) {}
    clientWatches(const clientWatches&) = delete;
    clientWatches& operator=(const clientWatches&) = delete;

    // Watches `client` on behalf of `abortTarget` until the guard goes. `reuse` is
    // the connection's last watch, taken again unless its cancelled peek is still
    // to run its handler.
    watchGuard watch(std::shared_ptr<clientWatchState>& reuse, tcpSocket& client, tcpSocket& abortTarget);
    // The same for a wait on `abortTimer`, which is cancelled when the client goes.
    watchGuard watch(std::shared_ptr<clientWatchState>& reuse, tcpSocket& client, steadyTimer& abortTimer);

private:
    friend class watchGuard;
    void end(clientWatchState& s);
    static void armExpired(void* self, waitingEntry& entry);
    static void arm(const std::shared_ptr<clientWatchState>& s);

    waitingList waiting_;  // watches not armed yet
};

}  // namespace pellix
