// The store of recent exchanges under a run of adds, finds, waits, replays and
// reads chosen by the input, with a small cap: after every step the records it
// lists are the newest added, with consecutive ids up to the last, each reading
// back as it was added; it holds no more bytes than its cap and drops no more
// than it needs room for; a record larger than the cap is refused and changes
// nothing. Every record read back, and the list and HAR of them all, render as
// JSON with no raw '<', '>' or '&'.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "inspect/exchange_store.hpp"
#include "inspect/inspector_json.hpp"

namespace {

using namespace pellix;

void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

constexpr std::array<std::string_view, 3> clients{"127.0.0.1:5000", "[::1]:5001", "<script>:1"};

// One exchange as added: its texts and figures owned here, the replay it was
// expected to be, and a tunnel's meter.
struct added {
    exchangeKind kind = exchangeKind::forwarded;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    std::array<std::string, 4> texts;  // client, host, event, error
    int port = 0;
    unsigned status = 0;
    exchangeCapture capture;
    std::uint64_t replayOf = 0;
    std::shared_ptr<tunnelMeter> meter;

    exchangeEntry entry() const {
        return {
            .Kind = kind,
            .StartMicros = start,
            .DurationMicros = duration,
            .Client = texts[0],
            .Host = texts[1],
            .Port = port,
            .Status = status,
            .Event = texts[2],
            .Error = texts[3],
            .LogLine = capture.logLine,
            .Capture = &capture,
        };
    }
};

// An instant in Unix µs as the clock gives them, before 1970 too, within some
// 285 years either side: the store and the JSON subtract instants.
std::int64_t instantFrom(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange<std::int64_t>(-(std::int64_t{1} << 53), std::int64_t{1} << 53);
}

added exchangeFrom(FuzzedDataProvider& in) {
    added a;
    a.kind = static_cast<exchangeKind>(in.ConsumeIntegralInRange(0, 2));
    a.start = instantFrom(in);
    a.duration = in.ConsumeIntegral<std::int64_t>();
    a.texts[0] = in.ConsumeBool() ? std::string(clients[in.ConsumeIntegralInRange<std::size_t>(0, 2)])
                                  : in.ConsumeRandomLengthString(32);
    for (std::size_t i = 1; i < a.texts.size(); ++i) {
        a.texts[i] = in.ConsumeRandomLengthString(64);
    }
    a.port = in.ConsumeIntegralInRange(0, 65535);
    a.status = in.ConsumeIntegralInRange(0u, 999u);
    exchangeCapture& c = a.capture;
    c.on = true;
    c.requestHead = in.ConsumeRandomLengthString(256);
    c.requestBody = in.ConsumeRandomLengthString(1024);
    c.requestBytes = in.ConsumeIntegral<std::uint64_t>();
    c.requestRelayed = in.ConsumeBool();
    c.responseStatus = in.ConsumeIntegralInRange(0u, 999u);
    c.responseHead = in.ConsumeRandomLengthString(256);
    c.responseBody = in.ConsumeRandomLengthString(1024);
    c.responseBytes = in.ConsumeIntegral<std::uint64_t>();
    c.responseRelayed = in.ConsumeBool();
    c.logLine = in.ConsumeRandomLengthString(256);
    if (a.kind == exchangeKind::tunnel && in.ConsumeBool()) {
        a.meter = std::make_shared<tunnelMeter>();
        a.meter->up = in.ConsumeIntegral<std::uint64_t>();
        a.meter->down = in.ConsumeIntegral<std::uint64_t>();
        a.meter->endMicros = in.ConsumeBool() ? instantFrom(in) : 0;
        a.meter->answerHead = in.ConsumeRandomLengthString(128);
    }
    return a;
}

// Whether a record read back is the exchange as added, with its meter's figures
// for a tunnel that has one.
bool readsBackAs(const exchangeView& v, const added& a) {
    const exchangeCapture& c = a.capture;
    bool same = v.Kind == a.kind && v.ReplayOf == a.replayOf && v.StartMicros == a.start &&
                v.Client == a.texts[0] && v.Host == a.texts[1] && v.Event == a.texts[2] && v.Error == a.texts[3] &&
                v.Port == a.port && v.RequestHead == c.requestHead &&
                v.RequestBody == c.requestBody && v.RequestRelayed == c.requestRelayed &&
                v.ResponseBody == c.responseBody && v.ResponseRelayed == c.responseRelayed && v.LogLine == c.logLine;
    if (!same) {
        return false;
    }
    if (!a.meter) {
        return v.DurationMicros == a.duration && !v.Open && v.Status == a.status && v.RequestBytes == c.requestBytes &&
               v.ResponseBytes == c.responseBytes && v.ResponseStatus == c.responseStatus &&
               v.ResponseHead == c.responseHead;
    }
    const tunnelMeter& m = *a.meter;
    std::int64_t end = m.endMicros;
    bool answered = !m.answerHead.empty();
    return v.Open == (end == 0) && v.DurationMicros == (end == 0 ? a.duration : end - a.start) &&
           v.RequestBytes == m.up && v.ResponseBytes == m.down && v.Status == a.status &&
           v.ResponseStatus == c.responseStatus &&
           v.ResponseHead == (answered ? std::string_view(m.answerHead) : std::string_view(c.responseHead));
}

// JSON that parses and carries no markup a page could take for its own.
void rendersSafely(const std::string& json) {
    require(json.find_first_of("<>&") == std::string::npos);
    boost::system::error_code ec;
    boost::json::parse(json, ec);
    require(!ec);
}

// What the store should hold: the exchanges from the oldest it keeps on, by id.
struct model {
    std::map<std::uint64_t, added> kept;
    std::uint64_t last = 0;
    std::size_t largest = 0;  // the largest record added
    std::vector<std::pair<std::string, std::uint64_t>> replays;
};

// The store against the model after an add: drops from the model what the
// store dropped, checking that it was the oldest and no more than needed.
void compare(const exchangeStore& store, model& m) {
    require(store.last() == m.last);
    require(store.usedBytes() <= store.capBytes());
    std::vector<exchangeCopy> all = store.since(0);
    if (m.last == 0) {
        require(all.empty() && store.usedBytes() == 0);
        return;
    }
    require(!all.empty());  // the newest is always kept
    std::uint64_t oldest = all.front().view().Id;
    std::size_t newestDropped = 0;
    while (!m.kept.empty() && m.kept.begin()->first < oldest) {
        newestDropped = storedSize(m.kept.begin()->second.entry());
        m.kept.erase(m.kept.begin());
    }
    require(all.size() == m.kept.size());
    std::size_t used = 0;
    std::uint64_t id = oldest;
    for (const exchangeCopy& copy : all) {
        exchangeView v = copy.view();
        require(v.Id == id);
        auto it = m.kept.find(id);
        require(it != m.kept.end() && readsBackAs(v, it->second));
        used += storedSize(it->second.entry());
        ++id;
    }
    require(id == m.last + 1);
    require(store.usedBytes() == used);
    if (newestDropped != 0) {
        require(used + newestDropped + m.largest > store.capBytes());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    exchangeStore store(in.ConsumeIntegralInRange<std::size_t>(0, 8192), inspectBodyCap);
    model m;
    std::int64_t now = instantFrom(in);
    int wakes = 0;
    bool waiting = false;  // a waiter is waiting for the next add
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0: {
                added a = exchangeFrom(in);
                std::size_t bytes = storedSize(a.entry());
                std::uint64_t id = store.add(a.entry(), a.meter);
                if (bytes > store.capBytes()) {
                    require(id == 0 && wakes == 0);  // nothing recorded, nobody woken
                    compare(store, m);
                    break;
                }
                require(id == m.last + 1);
                require(wakes == (waiting ? 1 : 0));  // a forgotten waiter never
                waiting = false;
                wakes = 0;
                auto replay = std::find_if(m.replays.begin(), m.replays.end(),
                                           [&a](const auto& r) { return r.first == a.texts[0]; });
                if (replay != m.replays.end()) {
                    a.replayOf = replay->second;
                    m.replays.erase(replay);
                }
                m.last = id;
                m.largest = std::max(m.largest, bytes);
                m.kept.emplace(id, std::move(a));
                compare(store, m);
                break;
            }
            case 1: {
                std::uint64_t id = in.ConsumeIntegralInRange<std::uint64_t>(0, m.last + 1);
                std::optional<exchangeCopy> found = store.find(id);
                auto it = m.kept.find(id);
                require(found.has_value() == (it != m.kept.end()));
                if (found) {
                    exchangeView v = found->view();
                    require(v.Id == id && readsBackAs(v, it->second));
                    // What is read from the heads when shown: here their bytes as
                    // they are, any bytes at all.
                    v.Method = v.Host;
                    v.Target = v.Error;
                    v.Email = v.Event;
                    v.RequestFields = v.RequestHead;
                    v.ResponseFields = v.ResponseHead;
                    rendersSafely(exchangeJSON(v, now, it->second.texts[3]));
                }
                break;
            }
            case 2: {
                std::uint64_t after = in.ConsumeIntegralInRange<std::uint64_t>(0, m.last + 1);
                std::vector<exchangeCopy> got = store.since(after);
                auto from = m.kept.upper_bound(after);
                require(got.size() == static_cast<std::size_t>(std::distance(from, m.kept.end())));
                for (const exchangeCopy& copy : got) {
                    exchangeView v = copy.view();
                    require(v.Id == from->first && readsBackAs(v, from->second));
                    rendersSafely(exchangeJSON(v, now, ""));
                    ++from;
                }
                break;
            }
            case 3: {
                std::string client(clients[in.ConsumeIntegralInRange<std::size_t>(0, 2)]);
                std::uint64_t id = in.ConsumeIntegral<std::uint64_t>();
                if (in.ConsumeBool()) {
                    store.expectReplay(client, id);
                    m.replays.emplace_back(client, id);
                } else {
                    store.forgetReplay(client);
                    std::erase_if(m.replays, [&client](const auto& r) { return r.first == client; });
                }
                break;
            }
            default: {
                // One waiter at a time: woken at once when a newer record exists,
                // else by the next add, exactly once.
                if (waiting) {
                    break;
                }
                std::uint64_t after = in.ConsumeIntegralInRange<std::uint64_t>(0, m.last + 1);
                auto [waits, key] = store.waitAfter(after, [&wakes] { ++wakes; });
                require(waits == (after >= m.last));
                if (!waits) {
                    require(wakes == 1);
                    wakes = 0;
                } else if (in.ConsumeBool()) {
                    store.forget(key);
                } else {
                    waiting = true;
                }
                break;
            }
        }
    }

    inspectorSnapshot snapshot{.CapBytes = store.capBytes(), .UsedBytes = store.usedBytes(),
                               .BodyCap = store.bodyCap(), .Last = store.last(), .NowMicros = now};
    std::vector<exchangeCopy> all = store.since(0);
    for (const exchangeCopy& copy : all) {
        snapshot.Exchanges.push_back(copy.view());
    }
    rendersSafely(exchangeListJSON(snapshot));
    rendersSafely(exchangesHAR(snapshot, "http", "0"));
    require(wakes == 0);
    return 0;
}
