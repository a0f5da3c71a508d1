#include "logging/line_batch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pellix {
namespace {

// What reached the sink, one entry per write.
struct countingSink final : logSink {
    void write(std::string_view lines) override { writes.emplace_back(lines); }
    std::vector<std::string> writes;
};

struct fixture {
    std::shared_ptr<countingSink> inner = std::make_shared<countingSink>();
    batchingSink sink{inner};
    int flushesAsked = 0;
    static void askFlush(void* self) { ++static_cast<fixture*>(self)->flushesAsked; }
};

TEST(lineBatch, writesTheLinesOfABatchInOrderWithOneWriteAndAsksForOneFlushPerBatch) {
    fixture f;
    {
        lineBatch batch(f.sink, fixture::askFlush, &f);
        batch.add("one\n");
        batch.add("two\n");
        batch.add("three\n");
        EXPECT_TRUE(f.inner->writes.empty());  // held until the flush
        EXPECT_EQ(f.flushesAsked, 1);
        batch.flush();
        EXPECT_EQ(f.inner->writes, std::vector<std::string>{"one\ntwo\nthree\n"});
        batch.flush();  // nothing held: no empty write
        EXPECT_EQ(f.inner->writes.size(), 1u);

        batch.add("four\n");
        EXPECT_EQ(f.flushesAsked, 2);
    }
    // Closing the batch writes what it holds.
    EXPECT_EQ(f.inner->writes, (std::vector<std::string>{"one\ntwo\nthree\n", "four\n"}));
    // With no batch open, a line goes straight through.
    f.sink.write("five\n");
    EXPECT_EQ(f.inner->writes.back(), "five\n");
}

TEST(lineBatch, holdsOnlyTheLinesOfItsOwnThreadAndSink) {
    fixture f;
    fixture other;
    lineBatch batch(f.sink, fixture::askFlush, &f);
    other.sink.write("another sink\n");
    std::thread([&] { f.sink.write("another thread\n"); }).join();
    EXPECT_EQ(other.inner->writes, std::vector<std::string>{"another sink\n"});
    EXPECT_EQ(f.inner->writes, std::vector<std::string>{"another thread\n"});
    EXPECT_EQ(f.flushesAsked, 0);
}

// Before a connection closes: written when another thread holds lines for the
// sink too (it might serve the client's next connection), held otherwise.
TEST(lineBatch, flushesBeforeACloseOnlyWhenOtherThreadsBatchForTheSink) {
    fixture f;
    lineBatch batch(f.sink, fixture::askFlush, &f);
    batch.add("alone\n");
    batch.flushBeforeOtherThreads();
    EXPECT_TRUE(f.inner->writes.empty());

    std::promise<void> opened, done;
    std::thread other([&] {
        lineBatch theirs(f.sink, fixture::askFlush, &f);
        opened.set_value();
        done.get_future().wait();
    });
    opened.get_future().wait();
    batch.flushBeforeOtherThreads();
    EXPECT_EQ(f.inner->writes, std::vector<std::string>{"alone\n"});
    done.set_value();
    other.join();
}

TEST(lineBatch, writesAtOnceWhenWhatItHoldsGrowsLarge) {
    fixture f;
    lineBatch batch(f.sink, fixture::askFlush, &f);
    std::string line(1000, 'x');
    line += '\n';
    for (int i = 0; i < 100; ++i) {
        batch.add(line);
    }
    ASSERT_FALSE(f.inner->writes.empty());
    for (const auto& w : f.inner->writes) {
        EXPECT_EQ(w.size() % line.size(), 0u);  // whole lines only
        EXPECT_LE(w.size(), 80u * 1024);
    }
}

}  // namespace
}  // namespace pellix
