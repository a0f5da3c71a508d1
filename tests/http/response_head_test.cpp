// The response head: its status line, what this hop adds to the handler's fields,
// and whether the connection stays open after it.
#include "http/wire/response_head.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace pellix {
namespace {

// Checks the bytes of a response head and the two decisions returned with it: how the body's end
// is marked, and whether the connection may be reused. Each row of a table states only what
// differs from a 200 to an HTTP/1.1 request that asks for keep-alive. One loop turns the row into
// a call of formatResponseHead. The date is passed in, so the expected text can be written out in
// full.
constexpr std::string_view date = "Tue, 15 Dec 2026 15:23:04 GMT";

TEST(formatResponseHead, framesTheBodyAndSettlesKeepAlive) {
    using fieldList = std::initializer_list<std::pair<std::string_view, std::string_view>>;
    struct Case {
        std::string_view name = {};
        unsigned status = 200;
        // The list only refers to its pairs. They last as long as the table because they are
        // written inside its initialiser.
        fieldList fields = {};
        // Left out, this means a body of unknown length: chunked for minor version 1, ended by the
        // close for 0. Rows with lengthKnown bring their own Content-Length, as the flag alone
        // stands for no field.
        responseFraming framing = {};
        // Decides the framing and the default for keep-alive, but not the status line, which reads
        // HTTP/1.1 even when this is 0.
        int requestMinor = 1;
        bool keepAlive = true;
        std::string_view want = {};
        bodyDelimiter body = {};
        // Can be false though keepAlive is true: when the handler's Connection lists close, or
        // when only the close can end the body.
        bool keptAlive = {};
    };
    // Connection is added only where the outcome departs from the request version's default:
    // keep-alive on 1.0, close on 1.1. The 1.0 row that closes therefore expects none.
    const Case cases[] = {
        {.name = "a length on HTTP/1.1: nothing more than the Date",
         .fields = {{"Content-Length", "2"}},
         .framing = {.lengthKnown = true},
         .want = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::contentLength,
         .keptAlive = true},
        {.name = "an unknown length on HTTP/1.1 is chunked",
         .status = 404,
         .fields = {{"Content-Type", "text/html"}},
         .want = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
                 "Date: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::chunked,
         .keptAlive = true},
        {.name = "an unknown length on HTTP/1.0 ends with the close",
         .requestMinor = 0,
         .want = "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::close,
         .keptAlive = false},
        {.name = "HTTP/1.0 kept alive says so",
         .fields = {{"Content-Length", "0"}},
         .framing = {.lengthKnown = true},
         .requestMinor = 0,
         .want = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n"
                 "Connection: keep-alive\r\n\r\n",
         .body = bodyDelimiter::contentLength,
         .keptAlive = true},
        {.name = "HTTP/1.1 closing says so",
         .status = 400,
         .fields = {{"Content-Length", "0"}},
         .framing = {.lengthKnown = true},
         .keepAlive = false,
         .want = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n"
                 "Connection: close\r\n\r\n",
         .body = bodyDelimiter::contentLength,
         .keptAlive = false},
        {.name = "the handler's Connection and Date are kept, and its close honoured",
         .fields = {{"Date", "earlier"}, {"Connection", "keep-alive, close"}},
         .framing = {.noBody = true},
         .want = "HTTP/1.1 200 OK\r\nDate: earlier\r\nConnection: keep-alive, close\r\n\r\n",
         .body = bodyDelimiter::none,
         .keptAlive = false},
        {.name = "no body: no framing, whatever the length",
         .status = 304,
         .framing = {.noBody = true},
         .want = "HTTP/1.1 304 Not Modified\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::none,
         .keptAlive = true},
        {.name = "a code without a standard reason",
         .status = 299,
         .framing = {.noBody = true},
         .want = "HTTP/1.1 299 status code 299\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::none,
         .keptAlive = true},
        {.name = "a code past the table",
         .status = 999,
         .framing = {.noBody = true},
         .want = "HTTP/1.1 999 status code 999\r\nDate: Tue, 15 Dec 2026 15:23:04 GMT\r\n\r\n",
         .body = bodyDelimiter::none,
         .keptAlive = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        responseFields fields;
        for (auto [name, value] : c.fields) {
            fields.add(name, value);
        }
        // Starts non-empty to show that the head replaces old content; appending would leave "left
        // over" before the status line.
        std::string out = "left over";
        auto shape = formatResponseHead(out, {.status = c.status,
                                              .fields = &fields,
                                              .framing = c.framing,
                                              .requestMinor = c.requestMinor,
                                              .keepAlive = c.keepAlive,
                                              .date = date});
        // Comparing the whole text also fixes the order: the handler's fields first, then
        // Transfer-Encoding, Date and Connection where added.
        EXPECT_EQ(out, c.want);
        EXPECT_EQ(shape.body, c.body);
        EXPECT_EQ(shape.keepAlive, c.keptAlive);
    }
}

}  // namespace
}  // namespace pellix
