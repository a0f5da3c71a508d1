/*
 * Checks a bounded store of exchange records against what the tests put in. Each test builds
 * samples, lends them to the store through entry(), and reads them back as exchangeCopy objects,
 * whose view() is compared with the sample. Ids start at 1 and rise by one for each record taken,
 * so a list of ids alone shows gaps, wrong order and what was dropped. storedSize() ties the tests
 * to the store's accounting: it predicts the room in use and lets a test build a record of exactly
 * the cap. Waiters, replay marks, live tunnel meters and allocations each have tests of their own.
 */
#include "inspect/exchange_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/inspect/new_count.hpp"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// One exchange as a test adds it: its texts and figures owned here.
struct sample {
    exchangeKind kind = exchangeKind::forwarded;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    std::string client = "127.0.0.1:40000";
    std::string host = "p3000.localhost";
    std::string event = "request_proxied";
    std::string error = {};
    int port = 3000;
    unsigned status = 200;
    exchangeCapture capture = {};

    // Capture points into this sample, so the entry is good only while the sample lives and stays
    // where it is. The tests therefore hand entry() straight to the call that uses it. The log
    // line goes in twice, as LogLine and inside the capture, with the same text.
    exchangeEntry entry() const {
        return {
            .Kind = kind,
            .StartMicros = start,
            .DurationMicros = duration,
            .Client = client,
            .Host = host,
            .Port = port,
            .Status = status,
            .Event = event,
            .Error = error,
            .LogLine = capture.logLine,
            .Capture = &capture,
        };
    }
};

// The length is drawn from 0 to `most` inclusive, so empty texts occur. Each byte is the low byte
// of a draw, so zero bytes occur too, and a store that relied on terminators would give such a
// text back cut short.
std::string randomBytes(std::mt19937_64& rng, std::size_t most) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, most)(rng), '\0');
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    return out;
}

// Any bytes in every text, mostly short ones, now and then a body of up to
// `largest` bytes; any figures.
sample randomSample(std::mt19937_64& rng, std::size_t largest) {
    sample s;
    s.kind = static_cast<exchangeKind>(rng() % 3);
    // The draw is unsigned and 64 bits wide, so about half of these become negative: the store has
    // to return the sign as well.
    s.start = static_cast<std::int64_t>(rng());
    s.duration = static_cast<std::int64_t>(rng());
    for (std::string* text : {&s.client, &s.host, &s.event, &s.error}) {
        *text = randomBytes(rng, 24);
    }
    s.port = static_cast<int>(rng() % 65536);
    s.status = static_cast<unsigned>(rng() % 600);
    exchangeCapture& c = s.capture;
    c.on = true;
    c.requestHead = randomBytes(rng, 120);
    c.responseHead = randomBytes(rng, 120);
    c.logLine = randomBytes(rng, 200);
    // One draw in eight allows a body of up to `largest`; the others stop at 40 bytes. The two
    // bodies are drawn separately, so about one record in 64 may have both large.
    c.requestBody = randomBytes(rng, rng() % 8 == 0 ? largest : 40);
    c.responseBody = randomBytes(rng, rng() % 8 == 0 ? largest : 40);
    c.requestBytes = rng();
    c.responseBytes = rng();
    c.requestRelayed = rng() % 2 == 0;
    c.responseRelayed = rng() % 2 == 0;
    c.responseStatus = static_cast<unsigned>(rng() % 600);
    return s;
}

// The first part of a record read back that differs from what was added, or ""
// when it reads back whole.
std::string firstDifference(const exchangeView& v, const sample& s) {
    const exchangeCapture& c = s.capture;
    // All comparisons are made as the table is built, and the loop then names the first that
    // failed in table order. A failed assertion so prints a field's name and not its random bytes.
    // The "open" row expects a closed record, so this suits records added without a meter.
    const std::pair<std::string_view, bool> checks[] = {
        {"kind", v.Kind == s.kind},
        {"start", v.StartMicros == s.start},
        {"duration", v.DurationMicros == s.duration},
        {"client", v.Client == s.client},
        {"host", v.Host == s.host},
        {"event", v.Event == s.event},
        {"error", v.Error == s.error},
        {"port", v.Port == s.port},
        {"status", v.Status == s.status},
        {"open", !v.Open},
        {"requestHead", v.RequestHead == c.requestHead},
        {"requestBody", v.RequestBody == c.requestBody},
        {"requestBytes", v.RequestBytes == c.requestBytes},
        {"requestRelayed", v.RequestRelayed == c.requestRelayed},
        {"responseStatus", v.ResponseStatus == c.responseStatus},
        {"responseHead", v.ResponseHead == c.responseHead},
        {"responseBody", v.ResponseBody == c.responseBody},
        {"responseBytes", v.ResponseBytes == c.responseBytes},
        {"responseRelayed", v.ResponseRelayed == c.responseRelayed},
        {"logLine", v.LogLine == c.logLine},
    };
    for (auto [what, same] : checks) {
        if (!same) {
            return std::string(what);
        }
    }
    return "";
}

// Ids stay in the order the store gave them, so comparing with idRange() checks the order as well
// as the set.
std::vector<std::uint64_t> idsOf(const std::vector<exchangeCopy>& copies) {
    std::vector<std::uint64_t> ids;
    for (const exchangeCopy& c : copies) {
        ids.push_back(c.view().Id);
    }
    return ids;
}

// Both ends are included. A `first` above `last` gives an empty list, which the test of since()
// relies on when nothing newer exists.
std::vector<std::uint64_t> idRange(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = first; id <= last; ++id) {
        ids.push_back(id);
    }
    return ids;
}

// After every add the whole store is compared with a model map, so a record overwritten by a later
// one shows up at the add that did it.
TEST(exchangeStore, keepsTheNewestRecordsWholeAcrossManyWraps) {
    struct Case { std::size_t cap = {}; std::size_t largest = {}; int adds = {}; };
    const Case cases[] = {
        {.cap = 4096, .largest = 1500, .adds = 3000},     // a few records a lap, often one alone
        {.cap = 10'001, .largest = 4000, .adds = 3000},   // a cap off the records' alignment
        {.cap = 64 * 1024, .largest = 20'000, .adds = 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        exchangeStore store(c.cap, inspectBodyCap);
        ASSERT_LE(store.capBytes(), c.cap);
        // Seeding with the cap gives each case its own sequence, the same on every run.
        std::mt19937_64 rng(c.cap);
        std::map<std::uint64_t, sample> kept;  // what the store should still hold
        std::size_t largestSize = 0;
        for (int i = 0; i < c.adds; ++i) {
            // In the first case the texts can reach 4 * 24 + 2 * 120 + 200 + 2 * 1500 = 3536 bytes
            // against a cap of 4096, so a single add can push out everything else.
            sample s = randomSample(rng, c.largest);
            std::size_t size = storedSize(s.entry());
            if (size > store.capBytes()) {
                continue;  // refusals have a test of their own
            }
            // Taken over all records so far, not just those still held: it bounds the room that
            // may lie unused at the ring's end.
            largestSize = std::max(largestSize, size);
            std::uint64_t id = store.add(s.entry());
            // The model is empty only before the first add, since the trimming below keeps the
            // newest record. Skipped samples took no id, so the next one is the last key plus one.
            ASSERT_EQ(id, static_cast<std::uint64_t>(kept.empty() ? 1 : kept.rbegin()->first + 1));
            ASSERT_EQ(store.last(), id);
            kept.emplace(id, std::move(s));

            // No id is 0, so since(0) gives everything held. The ids must then run without a gap
            // from the oldest up to the one just added.
            std::vector<exchangeCopy> all = store.since(0);
            ASSERT_FALSE(all.empty());
            std::uint64_t oldest = all.front().view().Id;
            ASSERT_EQ(idsOf(all), idRange(oldest, id)) << "after adding " << id;
            std::size_t used = 0;
            for (const exchangeCopy& copy : all) {
                exchangeView v = copy.view();
                ASSERT_EQ(firstDifference(v, kept.at(v.Id)), "") << "record " << v.Id << " after adding " << id;
                used += storedSize(kept.at(v.Id).entry());
            }
            // The sum covers the records alone, so room left unused at the ring's end must not be
            // counted as used.
            ASSERT_EQ(store.usedBytes(), used);
            ASSERT_LE(store.usedBytes(), store.capBytes());

            // The dropped are the oldest, and only as many as the new ones needed
            // room for: the newest of them would not have fitted beside the kept
            // ones but for at most one record's room left unused at the ring's end.
            std::size_t newestDropped = 0;
            // The map is ordered by id, so this ends with the size of record oldest - 1, the last
            // one dropped. It stops in time because the oldest record held is in the map.
            while (kept.begin()->first < oldest) {
                newestDropped = storedSize(kept.begin()->second.entry());
                kept.erase(kept.begin());
            }
            if (newestDropped != 0) {
                // With a cap of 4096, 3000 bytes kept, 500 dropped last and 700 the largest, 4200
                // is over the cap and the drop was justified. With 500 the largest, the sum is
                // 4000 and the record was dropped without need.
                ASSERT_GT(used + newestDropped + largestSize, store.capBytes()) << "after adding " << id;
            }
            // While record 1 is still held nothing has been dropped, and oldest - 1 would be 0,
            // which is no record's id.
            if (oldest > 1) {
                ASSERT_FALSE(store.find(oldest - 1)) << "after adding " << id;
            }
            ASSERT_FALSE(store.find(id + 1));

            std::uint64_t look = std::uniform_int_distribution<std::uint64_t>(oldest, id)(rng);
            std::optional<exchangeCopy> found = store.find(look);
            ASSERT_TRUE(found) << look;
            ASSERT_EQ(firstDifference(found->view(), kept.at(look)), "") << look;

            // The range reaches from before the oldest record to past the newest. For `after`
            // equal to id, the expected range starts at id + 1 and is empty.
            std::uint64_t after = std::uniform_int_distribution<std::uint64_t>(0, id + 1)(rng);
            ASSERT_EQ(idsOf(store.since(after)), idRange(std::max(after + 1, oldest), id)) << "since " << after;
        }
    }
}

// The limit cuts from the old end: of 1 to 10, a limit of 3 leaves 8, 9 and 10, still oldest
// first. Where fewer are newer than the given id, all of those come back.
TEST(exchangeStore, givesTheNewestRecordsAfterAnIdUpToALimit) {
    exchangeStore store(64 * 1024, inspectBodyCap);
    sample s;
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(store.add(s.entry()), 0U);
    }
    EXPECT_EQ(idsOf(store.since(0, 3)), (std::vector<std::uint64_t>{8, 9, 10}));
    EXPECT_EQ(idsOf(store.since(8, 3)), (std::vector<std::uint64_t>{9, 10}));
    EXPECT_EQ(idsOf(store.since(4, 100)), (std::vector<std::uint64_t>{5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(store.since(10, 3).empty());
    EXPECT_TRUE(store.since(0, 0).empty());
}

TEST(exchangeStore, refusesOnlyARecordLargerThanItsCap) {
    exchangeStore store(4096, inspectBodyCap);
    std::mt19937_64 rng(1);
    std::vector<sample> samples;
    for (int i = 0; i < 3; ++i) {
        samples.push_back(randomSample(rng, 100));
        ASSERT_EQ(store.add(samples.back().entry()), static_cast<std::uint64_t>(i + 1));
    }
    // Noted before the refusal, to show that a refused record changes nothing.
    std::size_t used = store.usedBytes();

    sample whole;  // exactly the cap
    // The size is measured with the body still empty, and the body then fills what is left. If the
    // empty record took 200 bytes of 4096, the body would get 3896.
    whole.capture.requestBody.assign(store.capBytes() - storedSize(whole.entry()), 'x');
    ASSERT_EQ(storedSize(whole.entry()), store.capBytes());
    sample tooLarge = whole;  // the least that is more than the cap
    // The copy starts at exactly the cap, so at least one byte is added. Growing by single bytes
    // needs no knowledge of how sizes are rounded.
    while (storedSize(tooLarge.entry()) <= store.capBytes()) {
        tooLarge.capture.requestBody += 'x';
    }

    // Zero means refused. The three earlier records must survive, so the size has to be checked
    // before any room is made.
    EXPECT_EQ(store.add(tooLarge.entry()), 0U);
    EXPECT_EQ(store.last(), 3U);
    EXPECT_EQ(store.usedBytes(), used);
    std::vector<exchangeCopy> all = store.since(0);
    ASSERT_EQ(idsOf(all), idRange(1, 3));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(firstDifference(all[i].view(), samples[i]), "") << i;
    }

    // The id is 4, so the refused record used none up. This one needs the entire ring, and the
    // three before it go.
    EXPECT_EQ(store.add(whole.entry()), 4U);
    all = store.since(0);
    ASSERT_EQ(idsOf(all), idRange(4, 4));
    EXPECT_EQ(firstDifference(all[0].view(), whole), "");
    EXPECT_EQ(store.usedBytes(), store.capBytes());
    EXPECT_FALSE(store.find(3));

    // With the ring full to the last byte, even a small record forces the large one out.
    EXPECT_EQ(store.add(samples[0].entry()), 5U);
    EXPECT_EQ(idsOf(store.since(0)), idRange(5, 5));
}

TEST(exchangeStore, addsWithoutAllocatingOnceItsIndexHasGrown) {
    exchangeStore store(64 * 1024, inspectBodyCap);
    std::mt19937_64 rng(7);
    std::vector<sample> samples;
    for (int i = 0; i < 50; ++i) {
        samples.push_back(randomSample(rng, 3000));
    }
    // The error and the capture are empty by default, so with these texts emptied as well the
    // record holds no text at all.
    samples.push_back(sample{.kind = exchangeKind::tunnel, .client = "", .host = "", .event = ""});
    const sample& smallest = samples.back();
    auto meter = std::make_shared<tunnelMeter>();
    // The index grows to the most records the ring can hold: a ring of the
    // smallest ones. Then a few laps of all sizes.
    for (std::size_t i = 0; i < 2 * store.capBytes() / storedSize(smallest.entry()); ++i) {
        ASSERT_NE(store.add(smallest.entry()), 0U);
    }
    for (int lap = 0; lap < 20; ++lap) {
        for (const sample& s : samples) {
            ASSERT_NE(store.add(s.entry(), s.kind == exchangeKind::tunnel ? meter : nullptr), 0U);
        }
    }

    // The meter and the samples exist by now, so only the adds and the entries made for them run
    // between the two counts. Building an entry must therefore not allocate either.
    std::uint64_t before = newCalls();
    for (int lap = 0; lap < 100; ++lap) {
        for (const sample& s : samples) {
            store.add(s.entry(), s.kind == exchangeKind::tunnel ? meter : nullptr);
        }
    }
    EXPECT_EQ(newCalls() - before, 0U);

    std::vector<exchangeCopy> all = store.since(0);  // proves the count is taken
    EXPECT_GT(newCalls() - before, 0U);
}

// Follows three waiters: one woken by an add, one forgotten before it, and one whose record is
// already there. A wake uses up the wait, so the second add must leave every counter as it was.
TEST(exchangeStore, wakesEachWaiterOnceWhenANewerRecordComes) {
    exchangeStore store(4096, inspectBodyCap);
    sample s;
    int early = 0;
    int late = 0;
    int forgotten = 0;
    auto [waits, key] = store.waitAfter(0, [&early] { ++early; });
    EXPECT_TRUE(waits);
    auto [waitsToo, forgottenKey] = store.waitAfter(0, [&forgotten] { ++forgotten; });
    EXPECT_TRUE(waitsToo);
    EXPECT_NE(forgottenKey, key);
    store.forget(forgottenKey);
    EXPECT_EQ(early, 0);

    ASSERT_EQ(store.add(s.entry()), 1U);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(forgotten, 0);

    // Newer than `after` already: woken at once, and nothing left waiting.
    auto [waitsNow, noKey] = store.waitAfter(0, [&late] { ++late; });
    EXPECT_FALSE(waitsNow);
    EXPECT_EQ(late, 1);
    store.forget(key);  // already woken: nothing to forget

    ASSERT_EQ(store.add(s.entry()), 2U);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(late, 1);
    EXPECT_EQ(forgotten, 0);
}

TEST(exchangeStore, wakesOutsideItsLockSoAWakeMayWaitAgain) {
    exchangeStore store(4096, inspectBodyCap);
    sample s;
    std::future<std::uint64_t> reading;  // outlives the wake, so a held lock cannot hang the test
    bool lockFree = false;
    int again = 0;
    store.waitAfter(0, [&] {
        // A second thread asks for last() while the wake is still running. If the store held its
        // lock here, the call would block and the wait would run out after ten seconds. The future
        // of std::async joins its thread when destroyed, so a local one would block inside the
        // wake.
        reading = std::async(std::launch::async, [&store] { return store.last(); });
        lockFree = reading.wait_for(10s) == std::future_status::ready;
        if (lockFree) {
            // reading.get() gives 1, the record that caused this wake, so the new wait is for
            // record 2.
            auto [waits, key] = store.waitAfter(reading.get(), [&again] { ++again; });
            EXPECT_TRUE(waits);
        }
    });
    ASSERT_EQ(store.add(s.entry()), 1U);
    ASSERT_TRUE(lockFree) << "the store's lock was held while a waiter was woken";
    EXPECT_EQ(again, 0);  // waits for the next one
    ASSERT_EQ(store.add(s.entry()), 2U);
    EXPECT_EQ(again, 1);
}

// A mark belongs to the client's full address text and is spent by the first record that matches;
// ReplayOf is 0 for a record without one.
TEST(exchangeStore, marksTheNextRecordOfAClientAsAReplay) {
    exchangeStore store(64 * 1024, inspectBodyCap);
    auto addFrom = [&store](std::string client) {
        sample s;
        s.client = std::move(client);
        std::uint64_t id = store.add(s.entry());
        return store.find(id).value().view().ReplayOf;
    };
    store.expectReplay("127.0.0.1:5000", 7);
    store.expectReplay("[::1]:5001", 9);
    store.expectReplay("127.0.0.1:5002", 11);
    store.forgetReplay("127.0.0.1:5002");
    EXPECT_EQ(addFrom("127.0.0.1:6000"), 0U);
    EXPECT_EQ(addFrom("127.0.0.1:500"), 0U);
    // Marks are taken in another order than they were set, so each has to be looked up by client
    // and not taken from the front.
    EXPECT_EQ(addFrom("[::1]:5001"), 9U);
    EXPECT_EQ(addFrom("127.0.0.1:5000"), 7U);
    EXPECT_EQ(addFrom("127.0.0.1:5000"), 0U);
    EXPECT_EQ(addFrom("[::1]:5001"), 0U);
    EXPECT_EQ(addFrom("127.0.0.1:5002"), 0U);
}

TEST(exchangeStore, readsATunnelsFiguresLiveThroughACopy) {
    exchangeStore store(4096, inspectBodyCap);
    sample s{.kind = exchangeKind::tunnel, .start = 1'000'000, .duration = 5, .status = 0};
    s.capture.requestHead = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";
    auto meter = std::make_shared<tunnelMeter>();
    // The test keeps its own share of the meter and changes the figures through it after the
    // record is stored.
    std::uint64_t id = store.add(s.entry(), meter);
    std::optional<exchangeCopy> copy = store.find(id);
    ASSERT_TRUE(copy);

    exchangeView v = copy->view();
    EXPECT_TRUE(v.Open);
    EXPECT_EQ(v.RequestBytes, 0U);
    EXPECT_EQ(v.ResponseBytes, 0U);
    EXPECT_EQ(v.Status, 0U);
    EXPECT_EQ(v.ResponseHead, "");

    // The copy was taken before these changes. A new view() must show them, while the view taken
    // earlier is replaced by assignment.
    meter->up = 10;
    meter->down = 2000;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    {
        // The answer's head is written under the meter's lock, unlike the counters, and the block
        // lets go of it before the next view() is made.
        std::lock_guard hold(meter->answerLock);
        meter->answerHead = answer;
    }
    v = copy->view();
    EXPECT_TRUE(v.Open);
    EXPECT_EQ(v.RequestBytes, 10U);
    EXPECT_EQ(v.ResponseBytes, 2000U);
    EXPECT_EQ(v.ResponseHead, answer);
    EXPECT_EQ(v.RequestHead, s.capture.requestHead);

    // Setting the end closes the tunnel, and the duration is then worked out from the start:
    // 3,500,000 - 1,000,000 = 2,500,000. The 5 given with the entry no longer counts.
    meter->endMicros = 3'500'000;
    v = copy->view();
    EXPECT_FALSE(v.Open);
    EXPECT_EQ(v.DurationMicros, 2'500'000);

    // Dropped from the ring, the record lets go of its meter.
    copy.reset();
    sample filler;
    // A record of exactly the cap leaves room for no other, so adding it must drop the tunnel.
    filler.capture.requestBody.assign(store.capBytes() - storedSize(filler.entry()), 'x');
    ASSERT_EQ(store.add(filler.entry()), id + 1);
    ASSERT_FALSE(store.find(id));
    // Only the test's own share is left. The view `v` is still in scope, so a view must not hold a
    // share either.
    EXPECT_EQ(meter.use_count(), 1);
}

}  // namespace
}  // namespace pellix
