#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/exchange_capture.hpp"

namespace pellix {

// The most bytes kept of each body of an exchange.
inline constexpr std::size_t inspectBodyCap = 64 * 1024;

// What kind of exchange a record is.
enum class exchangeKind : std::uint8_t {
    forwarded,  // relayed from an upstream
    tunnel,     // an upgrade, tunnelled
    answer,     // answered by the proxy itself: a refusal, a 502, the demo page
};

// A tunnel's figures while it runs, shared by the tunnel and its record.
struct tunnelMeter {
    std::atomic<std::uint64_t> up{0};    // bytes from the client to the upstream
    std::atomic<std::uint64_t> down{0};  // bytes from the upstream to the client
    std::atomic<std::int64_t> endMicros{0};  // when it closed (Unix µs); 0 while open
    // The upstream's answer head as received, set once when it came whole.
    std::mutex answerLock;
    std::string answerHead;
};

// One exchange as it is handed to the store: views valid for the call only.
struct exchangeEntry {
    exchangeKind Kind = exchangeKind::forwarded;
    std::int64_t StartMicros = 0;     // Unix µs
    std::int64_t DurationMicros = 0;
    std::string_view Client;          // ip:port
    std::string_view Host;            // as received
    int Port = 0;                     // the upstream port; 0 when none
    unsigned Status = 0;              // what the client got; 0 when nothing
    std::string_view Event;           // the log event
    std::string_view Error;
    std::string_view LogLine;         // the line it was logged with, without its line feed
    const exchangeCapture* Capture = nullptr;  // heads and bodies
};

// A recorded exchange read back: views into one copy of its stored bytes, and
// for a tunnel its meter's figures as they were read. The members under "read
// from the heads" are left empty here: whoever shows the exchange reads them
// out of the raw heads (readHeads in http/wire/head_text.hpp).
struct exchangeView {
    std::uint64_t Id = 0;
    std::uint64_t ReplayOf = 0;
    exchangeKind Kind = exchangeKind::forwarded;
    std::int64_t StartMicros = 0;
    std::int64_t DurationMicros = 0;
    int Port = 0;
    unsigned Status = 0;
    bool Open = false;  // a tunnel still open
    std::uint64_t RequestBytes = 0;
    std::uint64_t ResponseBytes = 0;
    bool RequestRelayed = false;
    bool ResponseRelayed = false;
    unsigned ResponseStatus = 0;  // of the answer head; 0 when no head came
    std::string_view Client, Host, Event, Error;
    std::string_view RequestHead, RequestBody, ResponseHead, ResponseBody, LogLine;
    // Read from the heads.
    std::string_view Method, Target, Email;
    int ProtoMajor = 1;
    int ProtoMinor = 1;
    std::string_view RequestFields, ResponseFields;  // "Name: value" CR LF per field, as received
};

// A stored exchange copied out, which exchangeView reads.
struct exchangeCopy {
    std::string bytes;
    std::shared_ptr<tunnelMeter> meter;  // a tunnel's
    exchangeView view() const;
};

// The recent exchanges, in memory only, bounded by bytes: each is one run of
// bytes in a ring of `capBytes`, and a new one drops the oldest it would
// overwrite. Every thread adds to it and reads from it behind one lock, held
// for a copy of bytes; the ring and its index keep their room, so adding
// allocates nothing once the index has grown to what the ring holds. The
// ring's pages become resident only as they are first written.
class exchangeStore {
public:
    // With `threads` false, one thread alone adds to and reads from the store
    // (a server of one event loop), and the lock is never taken.
    exchangeStore(std::size_t capBytes, std::size_t bodyCap, bool threads = true);
    exchangeStore(const exchangeStore&) = delete;
    exchangeStore& operator=(const exchangeStore&) = delete;

    std::size_t capBytes() const { return cap_; }
    std::size_t bodyCap() const { return bodyCap_; }

    // Records one exchange; returns its id (1, 2, ...). A tunnel's `meter` is
    // read whenever its record is. Wakes every waiter (outside the lock).
    std::uint64_t add(const exchangeEntry& entry) { return insert(entry, nullptr); }
    std::uint64_t add(const exchangeEntry& entry, std::shared_ptr<tunnelMeter> meter) { return insert(entry, &meter); }

    // The exchanges recorded after `after`, oldest first; the newest `limit` of
    // them when there are more.
    std::vector<exchangeCopy> since(std::uint64_t after, std::size_t limit = SIZE_MAX) const;
    std::optional<exchangeCopy> find(std::uint64_t id) const;
    std::uint64_t last() const;
    std::size_t usedBytes() const;

    // Calls `wake` once, from the thread that records it, when an exchange
    // after `after` is recorded; at once (and false) when there is one already.
    // True when it waits: then forget() with the returned key ends the wait.
    std::pair<bool, std::uint64_t> waitAfter(std::uint64_t after, std::function<void()> wake);
    void forget(std::uint64_t key);

    // The next exchange from `client` (ip:port) is a replay of `id`.
    void expectReplay(std::string client, std::uint64_t id);
    void forgetReplay(std::string_view client);

private:
    // Left uninitialised until used, so the index's untouched pages stay unmapped.
    struct slot {
        std::uint64_t id;
        std::uint32_t at;
        std::uint32_t size;
    };
    struct waiter {
        std::uint64_t key = 0;
        std::function<void()> wake;
    };
    struct replay {
        std::string client;
        std::uint64_t id = 0;
    };

    // Room for `size` bytes at the ring's write position, the oldest records
    // that lie there dropped; where it starts.
    std::size_t makeRoom(std::size_t size);
    slot& oldest() { return slots_[first_]; }
    void dropOldest();
    void pushSlot(const slot& s) {
        std::size_t at = first_ + count_;
        slots_[at < slotCount_ ? at : at - slotCount_] = s;
        ++count_;
    }
    std::uint64_t insert(const exchangeEntry& entry, std::shared_ptr<tunnelMeter>* meter);
    const slot* findSlot(std::uint64_t id) const;
    void wakeWaiters();
    exchangeCopy copyOf(const slot& s) const;

    const std::size_t cap_;
    const std::size_t bodyCap_;
    // Held for every add and read when more than one thread uses the store.
    class holding {
    public:
        explicit holding(const exchangeStore& store) : lock_(store.threads_ ? &store.lock_ : nullptr) {
            if (lock_) {
                lock_->lock();
            }
        }
        ~holding() { unlock(); }
        holding(const holding&) = delete;
        holding& operator=(const holding&) = delete;
        void unlock() {
            if (lock_) {
                lock_->unlock();
                lock_ = nullptr;
            }
        }

    private:
        std::mutex* lock_;
    };

    const bool threads_;
    mutable std::mutex lock_;
    std::unique_ptr<char[]> ring_;  // not value-initialised: untouched pages stay unmapped
    std::size_t write_ = 0;         // where the next record goes
    std::size_t used_ = 0;
    // A circle of records, oldest at first_, with room for as many as the ring
    // holds of the smallest: it never grows.
    std::size_t slotCount_;
    std::unique_ptr<slot[]> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    // The meters of the tunnels among them, by id ascending: kept apart, as
    // few records are tunnels.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<tunnelMeter>>> meters_;
    std::uint64_t nextId_ = 1;
    std::vector<waiter> waiters_;
    std::uint64_t nextKey_ = 1;
    std::vector<replay> replays_;
};

// The bytes one exchange takes in the store.
std::size_t storedSize(const exchangeEntry& entry);

}  // namespace pellix
