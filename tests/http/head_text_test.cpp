/*
 * Parses request and response heads from bytes in memory and checks the start line's parts and the
 * field lines returned as one text. A head that is cut off, empty or malformed gives no value.
 */
#include "http/wire/head_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellix {
namespace {

TEST(readRequestHead, givesTheStartLineAndFieldLinesAsReceived) {
    struct Case {
        std::string_view bytes = {};
        bool whole = true;
        std::string_view method = {};
        std::string_view target = {};
        int minor = 1;
        std::string_view lines = {};
    };
    // Names, order and repeats are kept, but the space around a value is not: "A:\tspaced value
    // \r\n" comes back as "A: spaced value\r\n". An empty value still has the space after its
    // colon.
    const Case cases[] = {
        {.bytes = "GET /a?b=%22 HTTP/1.1\r\nhost: x\r\nX-MiXed: 1\r\nx-mixed: 2\r\n\r\n",
         .method = "GET",
         .target = "/a?b=%22",
         .lines = "host: x\r\nX-MiXed: 1\r\nx-mixed: 2\r\n"},  // names and order as sent
        {.bytes = "POST /p HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",  // a body after it is not read
         .method = "POST",
         .target = "/p",
         .minor = 0,
         .lines = "Content-Length: 3\r\n"},
        {.bytes = "OPTIONS * HTTP/1.1\r\nA:\tspaced value \r\nB: \r\n\r\n",
         .method = "OPTIONS",
         .target = "*",
         .lines = "A: spaced value\r\nB: \r\n"},
        {.bytes = "GET / HTTP/1.1\r\nHost: x\r\n", .whole = false},
        {.bytes = "", .whole = false},
        {.bytes = "not a head\r\n\r\n", .whole = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto head = readRequestHead(c.bytes);
        // Checked with ASSERT, so the fields are not compared when the presence of a head is
        // already wrong.
        ASSERT_EQ(head.has_value(), c.whole);
        if (head) {
            EXPECT_EQ(head->Method, c.method);
            EXPECT_EQ(head->Target, c.target);
            EXPECT_EQ(head->Major, 1);
            EXPECT_EQ(head->Minor, c.minor);
            EXPECT_EQ(head->FieldLines, c.lines);
        }
    }
}

TEST(readResponseHead, givesTheStatusAndFieldLines) {
    auto head = readResponseHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Status, 101u);
    EXPECT_EQ(head->FieldLines, "Upgrade: websocket\r\nConnection: Upgrade\r\n");
    // The status line is complete, but without the closing blank line there is no head.
    EXPECT_FALSE(readResponseHead("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace pellix
