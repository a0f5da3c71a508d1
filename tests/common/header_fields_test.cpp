/*
 * Tests the header field container and the text helpers around it: canonical names, line output
 * and the reading of raw "Name: value" lines. The container tests build up state with add, set,
 * erase and clear, then read it back through get, iteration or appendLines, so that order, name
 * form and values are checked together. Canonical names are checked against a fixed list and
 * against a plain per-character rule over generated names. fieldPairs and fieldLineValue work on
 * text alone, without a container.
 */
#include "common/header_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pellix {
namespace {

// Copies the fields into owned strings in iteration order, so that one comparison covers names,
// values, order and repeated names.
std::vector<std::pair<std::string, std::string>> all(const headerFields& fields) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto f : fields) {
        out.emplace_back(f.Name, f.Value);
    }
    return out;
}

TEST(headerFields, keepsCanonicalNamesAndOrderAcrossGrowthEraseAndClear) {
    headerFields h;
    h.add("x-forwarded-FOR", "1.2.3.4");
    h.add("accept", "text/html");
    h.add("ACCEPT", "*/*");
    for (int i = 0; i < 40; ++i) {  // grows the text several times
        h.add("x-pad-" + std::to_string(i), std::string(30, 'v'));
    }
    // Three fields from above plus forty from the loop: the second accept is kept as a field of
    // its own, neither merged nor replacing the first.
    EXPECT_EQ(h.size(), 43u);
    EXPECT_EQ(h.get("Accept"), "text/html");  // the first value of a repeated name
    EXPECT_EQ(h.get("X-Pad-39"), std::string(30, 'v'));
    EXPECT_EQ(h.get("missing"), "");

    // The names are given in other letter case than they were added in, so this also shows that
    // erase ignores case.
    for (int i = 0; i < 40; ++i) {
        h.erase("X-PAD-" + std::to_string(i));
    }
    EXPECT_EQ(all(h), (std::vector<std::pair<std::string, std::string>>{
                          {"X-Forwarded-For", "1.2.3.4"}, {"Accept", "text/html"}, {"Accept", "*/*"}}));

    // A value taken from the fields themselves stays intact while they grow.
    h.set("Accept", h.get("x-forwarded-for"));
    for (int i = 0; i < 200; ++i) {
        h.add("X-Copy", h.get("Accept"));
    }
    EXPECT_EQ(h.get("Accept"), "1.2.3.4");
    // get would return only the first of the two hundred X-Copy values, so the fields are walked
    // to check them all.
    for (auto f : h) {
        if (f.Name == "X-Copy") {
            ASSERT_EQ(f.Value, "1.2.3.4");
        }
    }

    // The add after clear shows that the container can be used again and that no earlier field
    // comes back.
    h.clear();
    EXPECT_TRUE(h.empty());
    h.add("content-type", "text/plain");
    EXPECT_EQ(all(h), (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}}));
}

// The rule one character at a time, as the reference for the word-wise form.
std::string canonicalByRule(std::string_view name) {
    std::string out;
    // Starts true so that the first letter is raised. Any character but a hyphen then ends the
    // word start, a digit too: in "1abc" the 1 uses it up and the a stays lower.
    bool upper = true;
    for (char ch : name) {
        // Explicit ASCII ranges, unlike toupper, do not depend on the locale and leave the bytes
        // of multi-byte characters alone.
        if (upper && ch >= 'a' && ch <= 'z') {
            ch = static_cast<char>(ch - 'a' + 'A');
        } else if (!upper && ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
        out += ch;
        upper = ch == '-';
    }
    return out;
}

TEST(canonicalHeaderKey, raisesTheStartOfEachWordAndLowersTheRest) {
    const std::pair<std::string_view, std::string_view> named[] = {
        {"", ""},
        {"content-type", "Content-Type"},
        {"CONTENT-TYPE", "Content-Type"},
        {"x-forwarded-for", "X-Forwarded-For"},
        {"sec-ch-ua-platform", "Sec-Ch-Ua-Platform"},
        {"cf-access-jwt-assertion", "Cf-Access-Jwt-Assertion"},
        {"-a--b-", "-A--B-"},
        {"1abc-2def", "1abc-2def"},
        {"abcdefg-hijklmn-", "Abcdefg-Hijklmn-"},  // hyphens at the ends of eight-byte words
        {"@[`{~_-^|", "@[`{~_-^|"},                // next to the letters in ASCII
        {"caf\xc3\xa9-cr\xc3\xa8me", "Caf\xc3\xa9-Cr\xc3\xa8me"},
    };
    for (const auto& [name, canonical] : named) {
        EXPECT_EQ(canonicalHeaderKey(name), canonical) << name;
    }
    // Every length up to three words, with letters, hyphens and their ASCII
    // neighbours at every place a word boundary can fall.
    const std::string alphabet = "aZz-A@[`{0-";
    // A fixed seed with unsigned arithmetic, which wraps by definition, gives the same names on
    // every run, so a failure can be repeated.
    std::uint32_t seed = 12345;
    for (std::size_t length = 0; length <= 24; ++length) {
        for (int round = 0; round < 200; ++round) {
            std::string name;
            for (std::size_t i = 0; i < length; ++i) {
                seed = seed * 1664525u + 1013904223u;
                // Takes the upper half of the state, because the low bits of a generator of this
                // kind repeat after short periods.
                name += alphabet[(seed >> 16) % alphabet.size()];
            }
            ASSERT_EQ(canonicalHeaderKey(name), canonicalByRule(name)) << name;
            // The lower-case x must survive: appending may canonicalize only the new name, not the
            // text already there.
            std::string appended = "x-";
            appendCanonicalHeaderKey(appended, name);
            ASSERT_EQ(appended, "x-" + canonicalByRule(name)) << name;
        }
    }
}

TEST(headerFields, writesTheLinesOfTheFieldsKeptInOrder) {
    headerFields h;
    h.add("accept", "*/*");
    h.add("x-skip", "1");
    h.add("cookie", "a=b");
    h.add("user-agent", "ua");
    h.erase("Cookie");
    // Added after the erase, this field must still come last, not in the place Cookie left. Its
    // empty value still gives a full line with the space after the colon.
    h.add("x-late", "");
    std::string out = "HEAD\r\n";
    // Fields for which the predicate returns true are left out. It sees the canonical name, hence
    // X-Skip for a field added as x-skip.
    h.appendLines(out, [](const headerFieldView& f) { return f.Name == "X-Skip"; });
    EXPECT_EQ(out, "HEAD\r\nAccept: */*\r\nUser-Agent: ua\r\nX-Late: \r\n");
    out.clear();
    h.appendLines(out, [](const headerFieldView&) { return true; });
    EXPECT_EQ(out, "");
    // Only a lower bound is promised: the size must cover every field with none skipped, so that a
    // buffer reserved from it is large enough whatever the predicate drops.
    EXPECT_GE(h.linesSize(), std::string("Accept: */*\r\nUser-Agent: ua\r\nX-Late: \r\nX-Skip: 1\r\n").size());
}

TEST(fieldPairs, splitsEachLineAtItsFirstColonAndSpace) {
    using pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Case { std::string_view lines = {}; pairs want = {}; };
    // Only a colon followed by a space separates: "X-Time: 12:30: late" splits after X-Time, and
    // "B:  2" keeps its second space in the value. A line without that pair, an empty one
    // included, gives no entry and does not stop the reading.
    const Case cases[] = {
        {"", {}},
        {"Host: a\r\n", {{"Host", "a"}}},
        {"Host: a\r\nX-Empty: \r\nX-Time: 12:30: late\r\n", {{"Host", "a"}, {"X-Empty", ""}, {"X-Time", "12:30: late"}}},
        {"A: 1\r\nB: 2", {{"A", "1"}, {"B", "2"}}},    // the last line without its CR LF
        {"A: 1\r\nnot a field\r\n\r\nB:  2\r\n", {{"A", "1"}, {"B", " 2"}}},
        {"x-lower: v\r\nX-LOWER: w\r\n", {{"x-lower", "v"}, {"X-LOWER", "w"}}},  // names as sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(fieldPairs(c.lines), c.want);
    }
}

TEST(fieldLineValue, findsTheFirstValueInAnyLetterCase) {
    // A stands here twice, so the lookup of "a" shows both that case is ignored and that 1 wins
    // over 2. The absent C gives an empty value, not an error.
    std::string_view lines = "A: 1\r\ncf-access-authenticated-user-email: me@example.com\r\nA: 2\r\nB: x: y\r\n";
    EXPECT_EQ(fieldLineValue(lines, "Cf-Access-Authenticated-User-Email"), "me@example.com");
    EXPECT_EQ(fieldLineValue(lines, "a"), "1");
    EXPECT_EQ(fieldLineValue(lines, "B"), "x: y");
    EXPECT_EQ(fieldLineValue(lines, "C"), "");
}

}  // namespace
}  // namespace pellix
