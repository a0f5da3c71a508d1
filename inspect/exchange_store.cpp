#include "inspect/exchange_store.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>

namespace pellix {
namespace {

// The texts of a record, in their order in its bytes.
enum textIndex : std::size_t {
    client, host, event, error, requestHead, requestBody, responseHead, responseBody, logLine,
    textCount
};

// A record's fixed part; its texts follow it, each as long as `lengths` says.
struct storedHead {
    std::uint64_t id;
    std::uint64_t replayOf;
    std::int64_t startMicros;
    std::int64_t durationMicros;
    std::uint64_t requestBytes;
    std::uint64_t responseBytes;
    std::uint32_t status;
    std::uint32_t responseStatus;
    std::int32_t port;
    std::uint8_t kind;
    std::uint8_t flags;
    std::array<std::uint32_t, textCount> lengths;
};
constexpr std::uint8_t requestRelayedFlag = 1;
constexpr std::uint8_t responseRelayedFlag = 2;

// Records start at multiples of this, so their heads can be read in place.
constexpr std::size_t recordAlign = alignof(storedHead);

std::size_t alignedUp(std::size_t n) { return (n + recordAlign - 1) & ~(recordAlign - 1); }

const exchangeCapture noCapture;

std::array<std::string_view, textCount> textsOf(const exchangeEntry& e) {
    const exchangeCapture& c = e.Capture ? *e.Capture : noCapture;
    return {e.Client, e.Host, e.Event, e.Error, c.requestHead, c.requestBody, c.responseHead, c.responseBody,
            e.LogLine};
}

}  // namespace

std::size_t storedSize(const exchangeEntry& entry) {
    std::size_t size = sizeof(storedHead);
    for (std::string_view text : textsOf(entry)) {
        size += text.size();
    }
    return alignedUp(size);
}

exchangeStore::exchangeStore(std::size_t capBytes, std::size_t bodyCap, bool threads)
    : cap_(alignedUp(capBytes + 1) - recordAlign),
      bodyCap_(bodyCap),
      threads_(threads),
      ring_(new char[cap_]),
      slotCount_(cap_ / alignedUp(sizeof(storedHead)) + 1),
      slots_(new slot[slotCount_]) {}

void exchangeStore::dropOldest() {
    slot& s = oldest();
    used_ -= s.size;
    if (!meters_.empty() && meters_.front().first == s.id) {
        meters_.erase(meters_.begin());
    }
    first_ = first_ + 1 == slotCount_ ? 0 : first_ + 1;
    --count_;
}

// Records lie in the ring in the order they came, from the oldest at some
// offset round to the write position. A record never wraps: one that does not
// fit before the end starts again at 0, and the records of the last lap beyond
// the write position are the oldest, dropped first.
std::size_t exchangeStore::makeRoom(std::size_t size) {
    std::size_t at = write_;
    if (at + size > cap_) {
        while (count_ > 0 && oldest().at >= write_) {
            dropOldest();
        }
        at = 0;
    }
    while (count_ > 0 && oldest().at >= at && oldest().at < at + size) {
        dropOldest();
    }
    return at;
}

std::uint64_t exchangeStore::insert(const exchangeEntry& entry, std::shared_ptr<tunnelMeter>* meter) {
    auto texts = textsOf(entry);
    std::size_t size = sizeof(storedHead);
    for (std::string_view text : texts) {
        size += text.size();
    }
    size = alignedUp(size);
    if (size > cap_) {
        return 0;  // only with a cap smaller than a record's head and texts
    }
    std::uint64_t id = 0;
    bool waking = false;
    {
        holding hold(*this);
        id = nextId_++;
        std::uint64_t replayOf = 0;
        if (!replays_.empty()) {
            for (auto it = replays_.begin(); it != replays_.end(); ++it) {
                if (it->client == entry.Client) {
                    replayOf = it->id;
                    replays_.erase(it);
                    break;
                }
            }
        }
        std::size_t at = makeRoom(size);
        char* out = ring_.get() + at;
        const exchangeCapture* c = entry.Capture;
        // Written in place: records start aligned for their head.
        auto* head = new (out) storedHead{
            .id = id,
            .replayOf = replayOf,
            .startMicros = entry.StartMicros,
            .durationMicros = entry.DurationMicros,
            .requestBytes = c ? c->requestBytes : 0,
            .responseBytes = c ? c->responseBytes : 0,
            .status = entry.Status,
            .responseStatus = c ? c->responseStatus : 0,
            .port = entry.Port,
            .kind = static_cast<std::uint8_t>(entry.Kind),
            .flags = static_cast<std::uint8_t>((c && c->requestRelayed ? requestRelayedFlag : 0) |
                                               (c && c->responseRelayed ? responseRelayedFlag : 0)),
            .lengths = {},
        };
        out += sizeof(storedHead);
        for (std::size_t i = 0; i < textCount; ++i) {
            std::size_t n = texts[i].size();
            head->lengths[i] = static_cast<std::uint32_t>(n);
            if (n != 0) {
                std::memcpy(out, texts[i].data(), n);
                out += n;
            }
        }
        write_ = at + size;
        used_ += size;
        pushSlot(slot{.id = id, .at = static_cast<std::uint32_t>(at), .size = static_cast<std::uint32_t>(size)});
        if (meter && *meter) {
            meters_.emplace_back(id, std::move(*meter));
        }
        waking = !waiters_.empty();
    }
    if (waking) {
        wakeWaiters();
    }
    return id;
}

// Woken outside the lock: a wake may post to another thread, which may come
// straight back here. Those that wait meanwhile wait for the next record.
void exchangeStore::wakeWaiters() {
    std::vector<waiter> wake;
    {
        holding hold(*this);
        wake.swap(waiters_);
    }
    for (auto& w : wake) {
        w.wake();
    }
}

const exchangeStore::slot* exchangeStore::findSlot(std::uint64_t id) const {
    if (count_ == 0) {
        return nullptr;
    }
    // Ids rise by one from the oldest on, but for records too large to keep.
    std::size_t lo = 0;
    std::size_t hi = count_;
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        const slot& s = slots_[(first_ + mid) % slotCount_];
        if (s.id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == count_) {
        return nullptr;
    }
    const slot& s = slots_[(first_ + lo) % slotCount_];
    return s.id == id ? &s : nullptr;
}

exchangeCopy exchangeStore::copyOf(const slot& s) const {
    exchangeCopy copy{std::string(ring_.get() + s.at, s.size), nullptr};
    for (const auto& [id, meter] : meters_) {
        if (id == s.id) {
            copy.meter = meter;
        }
    }
    return copy;
}

std::vector<exchangeCopy> exchangeStore::since(std::uint64_t after, std::size_t limit) const {
    std::vector<exchangeCopy> out;
    holding hold(*this);
    // From the newest back, so a limit costs no more than what it keeps.
    std::size_t first = count_;
    while (first > 0 && count_ - first < limit && slots_[(first_ + first - 1) % slotCount_].id > after) {
        --first;
    }
    out.reserve(count_ - first);
    for (std::size_t i = first; i < count_; ++i) {
        out.push_back(copyOf(slots_[(first_ + i) % slotCount_]));
    }
    return out;
}

std::optional<exchangeCopy> exchangeStore::find(std::uint64_t id) const {
    holding hold(*this);
    if (const slot* s = findSlot(id)) {
        return copyOf(*s);
    }
    return std::nullopt;
}

std::uint64_t exchangeStore::last() const {
    holding hold(*this);
    return nextId_ - 1;
}

std::size_t exchangeStore::usedBytes() const {
    holding hold(*this);
    return used_;
}

std::pair<bool, std::uint64_t> exchangeStore::waitAfter(std::uint64_t after, std::function<void()> wake) {
    holding hold(*this);
    if (nextId_ - 1 > after) {
        hold.unlock();
        wake();
        return {false, 0};
    }
    std::uint64_t key = nextKey_++;
    waiters_.push_back(waiter{key, std::move(wake)});
    return {true, key};
}

void exchangeStore::forget(std::uint64_t key) {
    holding hold(*this);
    std::erase_if(waiters_, [key](const waiter& w) { return w.key == key; });
}

void exchangeStore::expectReplay(std::string client, std::uint64_t id) {
    holding hold(*this);
    replays_.push_back(replay{std::move(client), id});
}

void exchangeStore::forgetReplay(std::string_view client) {
    holding hold(*this);
    std::erase_if(replays_, [client](const replay& r) { return r.client == client; });
}

exchangeView exchangeCopy::view() const {
    storedHead head;
    assert(bytes.size() >= sizeof head);
    std::memcpy(&head, bytes.data(), sizeof head);
    exchangeView v;
    v.Id = head.id;
    v.ReplayOf = head.replayOf;
    v.Kind = static_cast<exchangeKind>(head.kind);
    v.StartMicros = head.startMicros;
    v.DurationMicros = head.durationMicros;
    v.Port = head.port;
    v.Status = head.status;
    v.RequestBytes = head.requestBytes;
    v.ResponseBytes = head.responseBytes;
    v.RequestRelayed = (head.flags & requestRelayedFlag) != 0;
    v.ResponseRelayed = (head.flags & responseRelayedFlag) != 0;
    v.ResponseStatus = head.responseStatus;
    std::array<std::string_view, textCount> texts;
    const char* at = bytes.data() + sizeof head;
    for (std::size_t i = 0; i < textCount; ++i) {
        texts[i] = std::string_view(at, head.lengths[i]);
        at += head.lengths[i];
    }
    v.Client = texts[client];
    v.Host = texts[host];
    v.Event = texts[event];
    v.Error = texts[error];
    v.RequestHead = texts[requestHead];
    v.RequestBody = texts[requestBody];
    v.ResponseHead = texts[responseHead];
    v.ResponseBody = texts[responseBody];
    v.LogLine = texts[logLine];
    if (meter) {
        v.RequestBytes = meter->up.load(std::memory_order_relaxed);
        v.ResponseBytes = meter->down.load(std::memory_order_relaxed);
        std::int64_t end = meter->endMicros.load(std::memory_order_acquire);
        v.Open = end == 0;
        if (end != 0) {
            v.DurationMicros = end - v.StartMicros;
        }
        // Set once, when the answer came; the copy holds the meter.
        std::lock_guard hold(meter->answerLock);
        if (!meter->answerHead.empty()) {
            v.ResponseHead = meter->answerHead;
        }
    }
    return v;
}

}  // namespace pellix
