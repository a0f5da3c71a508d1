/*
 * Checks the JSON the inspector gives out: one exchange in full, the list of exchanges as
 * summaries, and the export as HAR, together with the base64 encoder they use for bytes. The tests
 * start from getExchange or threeExchanges, change the few members a case is about, and read the
 * result back through parsed, so the output must be valid JSON before its members are compared.
 * Some also search the raw text, because parsing hides how a character or number was written.
 * Changing a value in the shared builders changes what many of the tests expect.
 */
#include "inspect/inspector_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace pellix {
namespace {

namespace json = boost::json;

// 2026-12-18T11:17:38.123Z
constexpr std::int64_t someInstant = 1'797'592'658'123'000;

// Uses the overload with an error code, so malformed output is reported as a test failure along
// with its text. The check does not stop the caller: after an error the returned value is null,
// and a later as_object on it throws.
json::value parsed(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);  // rejects invalid UTF-8 too
    EXPECT_FALSE(ec) << ec.message() << ": " << text;
    return v;
}

// A forwarded GET with an answer: every member present but those that appear
// only when they apply.
exchangeView getExchange() {
    exchangeView e;
    e.Id = 42;
    e.Kind = exchangeKind::forwarded;
    e.StartMicros = someInstant;
    // In microseconds, so the JSON shows it as 3.25 milliseconds.
    e.DurationMicros = 3250;
    e.Port = 3000;
    e.Status = 200;
    e.RequestBytes = 0;
    // Equal to the length of "hello" below, which is what makes the response body count as whole.
    // Change the two together.
    e.ResponseBytes = 5;
    e.ResponseStatus = 200;
    e.Client = "127.0.0.1:51234";
    e.Method = "GET";
    e.Host = "3000.localhost:18787";
    e.Target = "/path?q=1";
    e.Event = "request_proxied";
    // The fields are one block of text with CRLF after each line. The JSON writer has to split it
    // into names and values.
    e.RequestFields = "Host: 3000.localhost:18787\r\nUser-Agent: curl/8\r\n";
    e.ResponseFields = "Content-Type: text/plain\r\nContent-Length: 5\r\n";
    e.ResponseBody = "hello";
    e.LogLine = R"({"level":"info","event":"request_proxied"})";
    return e;
}

// Builds the expected fields as an array of two-element arrays, not as an object, so their order
// and repeated names can be expressed.
json::array fieldsOf(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    json::array out;
    for (auto [name, value] : pairs) {
        out.push_back(json::array{json::string(name), json::string(value)});
    }
    return out;
}

TEST(base64Encode, matchesTheVectorsOfRFC4648) {
    struct Case { std::string_view bytes = {}; std::string_view base64 = {}; };
    // Lengths of one, two and three bytes give two, one and no padding signs. The zero byte needs
    // an explicit length, since a view made from the literal alone would end before it. The bytes
    // fb ff split into the six-bit values 62, 63 and 60, which gives "+/8=" and so pins the two
    // signs of the standard alphabet.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {{"\0", 1}, "AA=="},
        {"\xfb\xff", "+/8="},
        {"\xff\xff\xff", "////"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        EXPECT_EQ(base64Encode(c.bytes), c.base64);
    }
}

TEST(exchangeJSON, writesTheDocumentedMembers) {
    json::value v = parsed(exchangeJSON(getExchange(), 0, ""));
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.as_object().size(), 1U);
    const json::object& e = v.at("exchange").as_object();
    // Compared as a whole, so a member too many fails as surely as a missing one. The order of
    // members does not matter to Boost.JSON's comparison, but the kind of number does: an integer
    // never equals a double, so 3.25 and 200 must be parsed as the kinds written here.
    const json::object want{
        {"id", 42},
        {"kind", "forwarded"},
        {"start", "2026-12-18T11:17:38.123Z"},
        {"client", "127.0.0.1:51234"},
        {"method", "GET"},
        {"host", "3000.localhost:18787"},
        {"port", 3000},
        {"target", "/path?q=1"},
        {"status", 200},
        {"durationMs", 3.25},
        {"requestBytes", 0},
        {"responseBytes", 5},
        {"event", "request_proxied"},
        {"httpVersion", "HTTP/1.1"},
        {"request",
         {{"fields", fieldsOf({{"Host", "3000.localhost:18787"}, {"User-Agent", "curl/8"}})},
          {"body", {{"size", 0}, {"kept", 0}, {"base64", ""}, {"whole", true}, {"relayedWithoutCopy", false}}}}},
        {"response",
         {{"status", 200},
          {"fields", fieldsOf({{"Content-Type", "text/plain"}, {"Content-Length", "5"}})},
          {"body", {{"size", 5}, {"kept", 5}, {"base64", "aGVsbG8="}, {"whole", true}, {"relayedWithoutCopy", false}}}}},
        {"log", R"({"level":"info","event":"request_proxied"})"},
    };
    EXPECT_EQ(e, want) << json::serialize(e);
}

TEST(exchangeJSON, namesWhatAppliesOnlyWhenItApplies) {
    struct Case {
        std::string_view name = {};
        void (*change)(exchangeView&) = {};
        std::string_view hint = {};
        json::value want = {};        // the member's value when present
        std::string_view absent = {};  // a member that is then left out
    };
    // The hint is an argument of exchangeJSON, not part of the exchange, so its row leaves the
    // exchange alone. For a tunnel "open" is written whether true or false; a forwarded exchange
    // has no such member. A response status of 0 means there was no answer, and "response" is left
    // out while "request" stays.
    const Case cases[] = {
        {.name = "replayOf", .change = [](exchangeView& e) { e.ReplayOf = 7; }, .want = 7},
        {.name = "error", .change = [](exchangeView& e) { e.Error = "dial tcp: refused"; }, .want = "dial tcp: refused"},
        {.name = "email", .change = [](exchangeView& e) { e.Email = "a@example.com"; }, .want = "a@example.com"},
        {.name = "hint", .change = [](exchangeView&) {}, .hint = "listening on ::1 only", .want = "listening on ::1 only"},
        {.name = "open", .change = [](exchangeView& e) { e.Kind = exchangeKind::tunnel; e.Open = true; }, .want = true},
        {.name = "open", .change = [](exchangeView& e) { e.Kind = exchangeKind::tunnel; }, .want = false},
        {.name = "request", .change = [](exchangeView& e) { e.ResponseStatus = 0; }, .want = nullptr,
         .absent = "response"},
    };
    const std::string_view optional[] = {"replayOf", "error", "email", "hint", "open", "response"};
    json::value plain = parsed(exchangeJSON(getExchange(), 0, ""));
    for (std::string_view name : optional) {
        // Of the optional members, the unchanged exchange has just "response". This makes sure
        // that the rows below see a member appear because of their own change.
        EXPECT_EQ(plain.at("exchange").as_object().contains(name), name == "response") << name;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchangeView e = getExchange();
        c.change(e);
        json::value v = parsed(exchangeJSON(e, 0, c.hint));
        const json::object& got = v.at("exchange").as_object();
        ASSERT_TRUE(got.contains(c.name));
        // A null want means that presence is enough, as in the row about the missing response.
        if (!c.want.is_null()) {
            EXPECT_EQ(got.at(c.name), c.want);
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(got.contains(c.absent));
        }
    }
}

TEST(exchangeJSON, escapesMarkupAndReplacesInvalidUTF8InEveryText) {
    const std::string script = "<script>alert('&')</script>";
    exchangeView e = getExchange();
    e.Client = script;
    e.Method = script;
    e.Host = script;
    e.Target = script;
    e.Event = script;
    e.Error = script;
    e.Email = script;
    // The first ": " splits the line, so the script text is tested both as a name and as a value.
    // In the second line ff can never start a sequence and c3 is not followed by a continuation
    // byte, so two replacement characters are expected, and the "(" after them must survive.
    std::string fields = script + ": " + script + "\r\nX-Bad: a\xff\xc3(b\r\n";
    e.RequestFields = fields;
    e.ResponseFields = fields;
    e.RequestBody = script;
    e.RequestBytes = script.size();
    e.ResponseBody = script;
    e.ResponseBytes = script.size();
    // The byte a0 may not follow ed in UTF-8, so the three bytes are invalid one by one and become
    // three replacement characters, not one.
    const std::string logLine = R"({"path":")" + script + "\xed\xa0\x80\"}";  // a surrogate, not UTF-8
    e.LogLine = logLine;
    std::string out = exchangeJSON(e, 0, script);
    // The raw text must be free of these characters, yet the parsed members below equal the
    // original script. Both hold only if they are written as JSON escapes, not dropped or turned
    // into HTML entities.
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;

    json::value v = parsed(out);
    const json::object& got = v.at("exchange").as_object();
    for (std::string_view name : {"client", "method", "host", "target", "event", "error", "email", "hint"}) {
        EXPECT_EQ(got.at(name), json::string(script)) << name;
    }
    const json::array wantFields = {json::array{json::string(script), json::string(script)},
                                    json::array{"X-Bad", "a\xef\xbf\xbd\xef\xbf\xbd(b"}};
    EXPECT_EQ(got.at("request").at("fields"), wantFields);
    EXPECT_EQ(got.at("response").at("fields"), wantFields);
    EXPECT_EQ(got.at("request").at("body").at("base64"), json::string(base64Encode(script)));
    EXPECT_EQ(got.at("log"), json::string(R"({"path":")" + script + "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"));
}

TEST(exchangeJSON, givesBodiesAsBase64WithWhatCrossed) {
    // kept is the part of the body that was stored, crossed the count of bytes that passed, and
    // relayed says that bytes went through without being copied. size and whole are the answers
    // expected from them.
    struct Case {
        std::string_view name = {};
        exchangeKind kind = exchangeKind::forwarded;
        std::string_view kept = {};
        std::uint64_t crossed = {};
        bool relayed = {};
        std::uint64_t size = {};
        bool whole = {};
    };
    // A body is whole when the kept bytes are as many as its size and nothing was relayed. With 3
    // of 70000 bytes kept it is not whole, and with 5 of 5 kept but relayed it is not either. For
    // the tunnel the size comes from the kept bytes, 2, and not from the 900 that crossed.
    const Case cases[] = {
        {.name = "whole", .kept = "hello", .crossed = 5, .size = 5, .whole = true},
        {.name = "first bytes", .kept = "hel", .crossed = 70000, .size = 70000},
        {.name = "relayed", .kept = "hello", .crossed = 5, .relayed = true, .size = 5},
        {.name = "relayed only", .kept = "", .crossed = 1 << 20, .relayed = true, .size = 1 << 20},
        {.name = "binary", .kept = {"\0\xff", 2}, .crossed = 2, .size = 2, .whole = true},
        {.name = "empty", .kept = "", .crossed = 0, .size = 0, .whole = true},
        // A tunnel's byte counts are all its bytes each way, not its head's body.
        {.name = "tunnel", .kind = exchangeKind::tunnel, .kept = "ab", .crossed = 900, .size = 2, .whole = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exchangeView e = getExchange();
        e.Kind = c.kind;
        // Both directions get the same values, so one expected object serves for the request and
        // the response.
        e.RequestBody = c.kept;
        e.RequestBytes = c.crossed;
        e.RequestRelayed = c.relayed;
        e.ResponseBody = c.kept;
        e.ResponseBytes = c.crossed;
        e.ResponseRelayed = c.relayed;
        json::value v = parsed(exchangeJSON(e, 0, ""));
        const json::object want{{"size", c.size},
                                {"kept", c.kept.size()},
                                {"base64", base64Encode(c.kept)},
                                {"whole", c.whole},
                                {"relayedWithoutCopy", c.relayed}};
        EXPECT_EQ(v.at("exchange").at("request").at("body"), want);
        EXPECT_EQ(v.at("exchange").at("response").at("body"), want);
    }
}

TEST(exchangeJSON, writesStartAndDurationInMilliseconds) {
    struct Case {
        std::int64_t start = {};
        std::int64_t duration = {};
        bool openTunnel = {};
        std::int64_t now = {};
        std::string_view member = {};
    };
    // Starts are rounded down, also before 1970: -1 microsecond falls in the last millisecond of
    // 1969, and 1'999'999 gives 01.999, not 02.000. Durations keep their microseconds as decimals
    // without trailing zeros, and a negative one becomes 0. The comma closing a duration makes the
    // search match the complete number, so "3," cannot match 3.25. For the open tunnel (4500 -
    // 1000) / 1000 gives 3.5, and the stored duration of 1 is ignored.
    const Case cases[] = {
        {.start = someInstant, .member = R"("start":"2026-12-18T11:17:38.123Z")"},
        {.start = 0, .member = R"("start":"1970-01-01T00:00:00.000Z")"},
        {.start = -1, .member = R"("start":"1969-12-31T23:59:59.999Z")"},
        {.start = 1'999'999, .member = R"("start":"1970-01-01T00:00:01.999Z")"},
        {.duration = 3250, .member = R"("durationMs":3.25,)"},
        {.duration = 3005, .member = R"("durationMs":3.005,)"},
        {.duration = 3000, .member = R"("durationMs":3,)"},
        {.duration = 999, .member = R"("durationMs":0.999,)"},
        {.duration = 0, .member = R"("durationMs":0,)"},
        {.duration = -5, .member = R"("durationMs":0,)"},
        {.duration = 120'000'000'001, .member = R"("durationMs":120000000.001,)"},
        // An open tunnel's is so far.
        {.start = 1000, .duration = 1, .openTunnel = true, .now = 4500, .member = R"("durationMs":3.5,)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        exchangeView e = getExchange();
        e.StartMicros = c.start;
        e.DurationMicros = c.duration;
        if (c.openTunnel) {
            e.Kind = exchangeKind::tunnel;
            e.Open = true;
        }
        std::string out = exchangeJSON(e, c.now, "");
        EXPECT_NE(out.find(c.member), std::string::npos) << out;
        // Called for its check that the text is valid JSON; the value is not needed.
        parsed(out);
    }
}

// Builds exchanges with the ids 1 to 3, oldest first, the order in which a snapshot holds them.
// The middle one is an open tunnel that started 10 milliseconds before the snapshot's time, so a
// test can tell its running duration from the stored 3.25.
inspectorSnapshot threeExchanges() {
    inspectorSnapshot s;
    s.CapBytes = 16 << 20;
    s.UsedBytes = 1234;
    s.BodyCap = 65536;
    s.Last = 3;
    s.NowMicros = someInstant + 10'000;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        exchangeView e = getExchange();
        e.Id = id;
        s.Exchanges.push_back(e);
    }
    s.Exchanges[1].Kind = exchangeKind::tunnel;
    s.Exchanges[1].Open = true;
    s.Exchanges[1].StartMicros = someInstant;
    return s;
}

TEST(exchangeListJSON, listsTheExchangesNewestFirstEachWithItsHint) {
    inspectorSnapshot s = threeExchanges();
    // Hints go with the exchanges by index, so the second belongs to id 2. An empty one leaves the
    // member out.
    s.Hints = {"", "<the second>", ""};
    std::string out = exchangeListJSON(s);
    EXPECT_EQ(out.find_first_of("<>&"), std::string::npos) << out;
    json::value v = parsed(out);
    const json::object& got = v.as_object();
    EXPECT_EQ(got.size(), 6U);
    EXPECT_EQ(got.at("recording"), true);
    EXPECT_EQ(got.at("capBytes"), 16 << 20);
    EXPECT_EQ(got.at("usedBytes"), 1234);
    EXPECT_EQ(got.at("bodyCap"), 65536);
    EXPECT_EQ(got.at("last"), 3);
    const json::array& list = got.at("exchanges").as_array();
    ASSERT_EQ(list.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        const json::object& e = list[i].as_object();
        // The list is reversed against the snapshot: index 0 has id 3. The tunnel is in the
        // middle, so it is at index 1 either way.
        EXPECT_EQ(e.at("id"), 3 - i);
        EXPECT_EQ(e.contains("hint"), i == 1);
        EXPECT_EQ(e.contains("open"), i == 1);
        EXPECT_FALSE(e.contains("request"));  // a summary only
        EXPECT_FALSE(e.contains("log"));
    }
    EXPECT_EQ(list[1].at("hint"), "<the second>");
    EXPECT_EQ(list[1].at("open"), true);
    // A whole number of milliseconds is written without decimals and parsed as an integer, so it
    // is converted before being compared with a double.
    EXPECT_EQ(list[1].at("durationMs").to_number<double>(), 10.0);  // so far

    // An empty list of hints is valid even though there are three exchanges: they are then written
    // without a hint.
    s.Hints.clear();
    s.Recording = false;
    v = parsed(exchangeListJSON(s));
    EXPECT_EQ(v.at("recording"), false);
    for (const json::value& e : v.at("exchanges").as_array()) {
        EXPECT_FALSE(e.as_object().contains("hint"));
    }

    s.Exchanges.clear();
    v = parsed(exchangeListJSON(s));
    EXPECT_TRUE(v.at("exchanges").as_array().empty());
}

TEST(exchangesHAR, isHAR12OfAllButTunnelsOldestFirst) {
    inspectorSnapshot s = threeExchanges();
    const std::string form = "a=1&b=<script>";
    s.Exchanges[2].Method = "POST";
    // Covers the forms a query can take: "y=" and "z" both give an empty value, the empty piece in
    // "&&" gives no entry, and "<b>" must come back unchanged after parsing.
    s.Exchanges[2].Target = "/submit?x=1&y=&z&&w=<b>";
    // The name is in lower case on purpose: the type in postData has to be found whatever the
    // letter case.
    s.Exchanges[2].RequestFields = "Host: 3000.localhost:18787\r\ncontent-type: application/x-www-form-urlencoded\r\n";
    s.Exchanges[2].RequestBody = form;
    s.Exchanges[2].RequestBytes = form.size();
    s.Exchanges[2].ResponseFields = "Content-Type: application/octet-stream\r\nLocation: /done\r\n";
    // The length is explicit because of the zero byte. The byte ff is not valid UTF-8, so this
    // body cannot be given as text. With 3 bytes kept of the 10 set below, it is also incomplete.
    s.Exchanges[2].ResponseBody = {"\xff\x00<", 3};
    s.Exchanges[2].ResponseBytes = 10;
    std::string out = exchangesHAR(s, "http", "1.2.3");
    EXPECT_EQ(out.find_first_of("<>"), std::string::npos) << out;

    json::value v = parsed(out);
    const json::object& log = v.at("log").as_object();
    EXPECT_EQ(log.at("version"), "1.2");
    EXPECT_EQ(log.at("creator").at("version"), "1.2.3");
    const json::array& entries = log.at("entries").as_array();
    // The tunnel is skipped, which leaves id 1 as the first entry and id 3, the POST, as the
    // second.
    ASSERT_EQ(entries.size(), 2U);

    const json::object& get = entries[0].as_object();
    EXPECT_EQ(get.at("startedDateTime"), "2026-12-18T11:17:38.123Z");
    EXPECT_EQ(get.at("time"), 3.25);
    EXPECT_EQ(get.at("request").at("method"), "GET");
    EXPECT_EQ(get.at("request").at("url"), "http://3000.localhost:18787/path?q=1");
    EXPECT_EQ(get.at("request").at("httpVersion"), "HTTP/1.1");
    const json::array wantHeaders = {json::object{{"name", "Host"}, {"value", "3000.localhost:18787"}},
                                     json::object{{"name", "User-Agent"}, {"value", "curl/8"}}};
    EXPECT_EQ(get.at("request").at("headers"), wantHeaders);
    // The parentheses around the array keep the preprocessor from taking its commas as separators
    // between macro arguments.
    EXPECT_EQ(get.at("request").at("queryString"), (json::array{json::object{{"name", "q"}, {"value", "1"}}}));
    EXPECT_FALSE(get.at("request").as_object().contains("postData"));
    EXPECT_EQ(get.at("response").at("status"), 200);
    EXPECT_EQ(get.at("response").at("content").at("text"), "hello");
    EXPECT_EQ(get.at("response").at("content").at("mimeType"), "text/plain");
    // This body is valid UTF-8 and is given as plain text, so there is no encoding to name, unlike
    // in the second entry.
    EXPECT_FALSE(get.at("response").at("content").as_object().contains("encoding"));

    const json::object& post = entries[1].as_object();
    const json::object& request = post.at("request").as_object();
    EXPECT_EQ(request.at("postData").at("text"), json::string(form));
    EXPECT_EQ(request.at("postData").at("mimeType"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.at("bodySize"), form.size());
    const json::array wantQuery = {json::object{{"name", "x"}, {"value", "1"}},
                                   json::object{{"name", "y"}, {"value", ""}},
                                   json::object{{"name", "z"}, {"value", ""}},
                                   json::object{{"name", "w"}, {"value", "<b>"}}};
    EXPECT_EQ(request.at("queryString"), wantQuery);
    const json::object& content = post.at("response").at("content").as_object();
    EXPECT_EQ(content.at("encoding"), "base64");
    EXPECT_EQ(content.at("text"), json::string(base64Encode({"\xff\x00<", 3})));
    // The size is what crossed, 10, although the text holds the 3 kept bytes.
    EXPECT_EQ(content.at("size"), 10);
    EXPECT_TRUE(content.contains("comment"));  // the first bytes only
    EXPECT_EQ(post.at("response").at("redirectURL"), "/done");
}

}  // namespace
}  // namespace pellix
