#include "logging/log_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pellix {
namespace {

// Lines far longer than a pipe takes in one go, from several threads at once: the
// pipe then takes each write in pieces, and only the sink's lock keeps another
// thread's bytes from landing between them.
TEST(fdSink, keepsLinesWholeWhenThreadsWriteAtOnce) {
    constexpr std::size_t lineSize = 200'000;
    constexpr int linesPerThread = 8;
    const std::string marks = "abcd";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string received;
    std::thread reader([&] {
        char buf[64 * 1024];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    {
        fdSink sink(fds[1]);
        std::vector<std::thread> writers;
        for (char mark : marks) {
            writers.emplace_back([&sink, mark] {
                std::string line(lineSize - 1, mark);
                line += '\n';
                for (int i = 0; i < linesPerThread; ++i) {
                    sink.write(line);
                }
            });
        }
        for (std::thread& writer : writers) {
            writer.join();
        }
    }
    close(fds[1]);
    reader.join();
    close(fds[0]);

    ASSERT_EQ(received.size(), marks.size() * linesPerThread * lineSize);
    std::map<char, int> linesOf;
    for (std::size_t start = 0; start < received.size(); start += lineSize) {
        std::string_view line = std::string_view(received).substr(start, lineSize);
        ASSERT_EQ(line.find_first_not_of(line.front()), lineSize - 1) << "line at " << start << " is mixed";
        ASSERT_EQ(line.back(), '\n');
        ++linesOf[line.front()];
    }
    for (char mark : marks) {
        EXPECT_EQ(linesOf[mark], linesPerThread) << mark;
    }
}

}  // namespace
}  // namespace pellix
