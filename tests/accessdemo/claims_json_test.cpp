/*
 * Covers which texts parseClaimsJSON accepts and what their values become. The acceptance and
 * nesting tests look at the parse result directly. The tests on repeated keys, numbers and text go
 * mainly through claimV, which parses, looks up "v" with findClaim and prints it with
 * formatClaimValue, so they check the parser and the formatter together.
 */
#include "accessdemo/claims_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellix {
namespace {

// The claim "v" of `json` in the general value format, or "<error>" / "<absent>".
std::string claimV(std::string_view json) {
    auto got = parseClaimsJSON(json);
    if (!got) {
        return "<error>";
    }
    // Points into the parsed result, so the text has to be made while got is still alive.
    const boost::json::value* v = findClaim(got.value(), "v");
    return v == nullptr ? "<absent>" : formatClaimValue(*v);
}

TEST(parseClaimsJSON, acceptsObjectsAndNullOnly) {
    struct Case {
        std::string_view json = {};
        bool fails = {};
        bool absent = {};  // null: no map at all
        std::size_t size = {};
    };
    // Empty or blank text is an error, unlike null, which succeeds without a map. The parser holds
    // to strict JSON: comments, trailing commas, single quotes, leading zeros and a second value
    // after the first all fail. One number beyond the largest double, such as 1e400, fails the
    // whole text.
    const Case cases[] = {
        {.json = "{}"},
        {.json = " \t\r\n{ \"a\" : 1 , \"b\" : [ ] }\n ", .size = 2},
        {.json = "null", .absent = true},
        {.json = " null\n", .absent = true},
        {.json = "[]", .fails = true},
        {.json = "[{\"a\":1}]", .fails = true},
        {.json = "\"text\"", .fails = true},
        {.json = "42", .fails = true},
        {.json = "true", .fails = true},
        {.json = "", .fails = true},
        {.json = "   ", .fails = true},
        {.json = "{", .fails = true},
        {.json = "{\"a\":1} x", .fails = true},
        {.json = "{}{}", .fails = true},
        {.json = "null null", .fails = true},
        {.json = "{\"a\":1,}", .fails = true},
        {.json = "{/* c */}", .fails = true},
        {.json = "{'a':1}", .fails = true},
        {.json = "{\"a\":01}", .fails = true},
        {.json = "{\"a\":+1}", .fails = true},
        {.json = "{\"a\":.5}", .fails = true},
        {.json = "{\"a\":NaN}", .fails = true},
        {.json = "{\"a\":1e400}", .fails = true},  // too large for a double
        {.json = "{\"a\":\"\x01\"}", .fails = true},
        {.json = "{\"a\":\"\\x\"}", .fails = true},
        {.json = "{\"a\":\"\\u12\"}", .fails = true},
        {.json = "\xef\xbb\xbf{}", .fails = true},  // a byte order mark is not white space
        {.json = "\xff{}", .fails = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "json " << c.json);
        auto got = parseClaimsJSON(c.json);
        if (c.fails) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text;
        // Has to stop on a mismatch, because the size check below reaches into the optional.
        ASSERT_EQ(got.value().has_value(), !c.absent);
        if (!c.absent) {
            EXPECT_EQ(got.value()->size(), c.size);
        }
    }
}

// The later value replaces the earlier one whole, even if its type differs, and this holds inside
// nested objects too.
TEST(parseClaimsJSON, keepsTheLastOfRepeatedKeys) {
    EXPECT_EQ(claimV(R"({"v":1,"v":"two"})"), "two");
    EXPECT_EQ(claimV(R"({"v":{"x":1},"v":{"y":2}})"), "map[y:2]");  // replaced, not merged
    EXPECT_EQ(claimV(R"({"v":{"k":1,"k":[true]}})"), "map[k:[true]]");
}

TEST(parseClaimsJSON, readsEveryNumberAsACorrectlyRoundedDouble) {
    struct Case {
        std::string_view number = {};
        std::string_view shown = {};
    };
    // Numbers print with the fewest digits that read back as the same double, in exponent form
    // from 1000000 up and below 0.0001: 999999 stays plain, 1000000 becomes 1e+06.
    // 9007199254740993 is 2^53 + 1, which lies halfway between two doubles and goes to the even
    // one, ending in 992. 4e-324 rounds to the smallest double above zero, whose shortest form is
    // 5e-324.
    const Case cases[] = {
        {.number = "42", .shown = "42"},
        {.number = "-7", .shown = "-7"},
        {.number = "0", .shown = "0"},
        {.number = "-0", .shown = "-0"},
        {.number = "1.5", .shown = "1.5"},
        {.number = "1.50", .shown = "1.5"},
        {.number = "0.1", .shown = "0.1"},
        {.number = "0.3", .shown = "0.3"},
        {.number = "123456", .shown = "123456"},
        {.number = "999999", .shown = "999999"},
        {.number = "123456.7", .shown = "123456.7"},
        {.number = "1000000", .shown = "1e+06"},
        {.number = "1234567", .shown = "1.234567e+06"},
        {.number = "1700000000", .shown = "1.7e+09"},
        {.number = "1700000000.99", .shown = "1.70000000099e+09"},
        {.number = "1E2", .shown = "100"},
        {.number = "0.0001", .shown = "0.0001"},
        {.number = "0.000123", .shown = "0.000123"},
        {.number = "0.00001", .shown = "1e-05"},
        {.number = "-0.00001", .shown = "-1e-05"},
        {.number = "1e-7", .shown = "1e-07"},
        {.number = "1e21", .shown = "1e+21"},
        {.number = "1e100", .shown = "1e+100"},
        {.number = "9007199254740993", .shown = "9.007199254740992e+15"},
        {.number = "12345678901234567890", .shown = "1.2345678901234567e+19"},
        {.number = "1.7976931348623157e308", .shown = "1.7976931348623157e+308"},
        {.number = "2.2250738585072011e-308", .shown = "2.225073858507201e-308"},
        {.number = "1.3927926388013963e-143", .shown = "1.3927926388013963e-143"},
        {.number = "5.409760742964738e+124", .shown = "5.409760742964738e+124"},
        {.number = "4e-324", .shown = "5e-324"},
        {.number = "1e-400", .shown = "0"},  // below the smallest double: zero, no error
        {.number = "-1e-400", .shown = "-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(claimV("{\"v\":" + std::string(c.number) + "}"), c.shown);
    }
}

TEST(parseClaimsJSON, replacesInvalidTextWithTheReplacementCharacter) {
    struct Case {
        std::string_view literal = {};  // a JSON string literal, quotes included
        std::string_view text = {};
    };
    const Case cases[] = {
        {.literal = R"("\u00e9\n\/")", .text = "\u00e9\n/"},
        {.literal = R"("\ud83d\ude00")", .text = "\U0001F600"},
        {.literal = R"("\uD83D\uDE00")", .text = "\U0001F600"},
        {.literal = R"("\ud800")", .text = "\uFFFD"},
        {.literal = R"("\ud800x")", .text = "\uFFFDx"},
        {.literal = R"("\ud800\u0041")", .text = "\uFFFDA"},
        {.literal = R"("\ud800\ud800\udc00")", .text = "\uFFFD\U00010000"},
        {.literal = R"("\udc00\ud83d\ude00")", .text = "\uFFFD\U0001F600"},
        {.literal = R"("\ude00\ud83d")", .text = "\uFFFD\uFFFD"},
        {.literal = R"("x\\ud800")", .text = "x\\ud800"},  // an escaped backslash, then plain text
        {.literal = R"("\\\ud800")", .text = "\\\uFFFD"},
        {.literal = "\"a\xff" "b\"", .text = "a\uFFFD" "b"},
        {.literal = "\"\xe2\x82\"", .text = "\uFFFD\uFFFD"},
        {.literal = "\"\xed\xa0\x80\"", .text = "\uFFFD\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(claimV("{\"v\":" + std::string(c.literal) + "}"), c.text);
    }
    // Keys are repaired in the same way as values, so this claim is found under U+FFFD.
    auto keyed = parseClaimsJSON("{\"\xff\":1}");
    ASSERT_TRUE(keyed);
    EXPECT_NE(findClaim(keyed.value(), "\uFFFD"), nullptr);
}

TEST(parseClaimsJSON, allowsTenThousandLevelsOfNesting) {
    // With the object as one level, nested(10000) holds 9999 arrays. The argument has to be at
    // least 1, or the unsigned subtraction wraps round to a huge length.
    auto nested = [](std::size_t levels) {  // the top-level object is one level
        return "{\"v\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_TRUE(parseClaimsJSON(nested(10000)));
    EXPECT_FALSE(parseClaimsJSON(nested(10001)));
}

}  // namespace
}  // namespace pellix
