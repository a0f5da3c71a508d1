// Request targets: the plain origin form read directly must give exactly what the
// URL parser gives, everything else must still reach the URL parser, and what it
// refuses but clients send must still be taken when its path decodes.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "http/wire/request_target.hpp"

namespace pellix {
namespace {

struct targetParts {
    bool Valid;
    std::string EscapedPath, Path, RawQuery, Host;
    bool HasQuery;
    bool operator==(const targetParts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const targetParts& p) {
    return os << (p.Valid ? "valid" : "invalid") << " path=" << p.EscapedPath << " decoded=" << p.Path
              << " query?=" << p.HasQuery << " query=" << p.RawQuery << " host=" << p.Host;
}

targetParts viaParseTarget(std::string_view method, std::string_view target) {
    incomingRequest r;
    bool valid = parseTarget(method, target, r);
    return {valid, r.EscapedPath, r.Path, r.RawQuery, r.Host, r.HasQuery};
}

// What the URL parser alone makes of an origin-form target.
targetParts viaURLParser(std::string_view target) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) {
        return {false, {}, {}, {}, {}, false};
    }
    return {true, std::string(url->encoded_path()), url->path(), std::string(url->encoded_query()), {},
            url->has_query()};
}

TEST(parseTarget, readsOriginFormTargetsAsTheURLParserDoes) {
    for (std::string_view target : {
             "/", "/index.html", "/a/b/c", "//double//slashes", "/p?q=1", "/p?", "/?q=1&r=2", "/p?q=a/b?c",
             "/~user/x-y_z.txt", "/a:b@c!$&'()*+,;=", "/%7Euser", "/a%20b?q=%41",
         }) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(viaURLParser(target).Valid);
        EXPECT_EQ(viaParseTarget("GET", target), viaURLParser(target));
    }
}

// Targets clients send that the URL parser refuses: the path is escaped where it
// must be (escapes as received stay), the query kept as received.
TEST(parseTarget, takesWhatClientsSendUnescapedAsLongAsThePathDecodes) {
    struct Case { std::string_view target = {}; targetParts want = {}; };
    const targetParts refused{false, {}, {}, {}, {}, false};
    const Case cases[] = {
        {"/a|b", {true, "/a%7Cb", "/a|b", "", "", false}},
        {"/\"", {true, "/%22", "/\"", "", "", false}},
        {"/p#frag", {true, "/p%23frag", "/p#frag", "", "", false}},
        {"/p?q#frag", {true, "/p", "/p", "q#frag", "", true}},
        {"/\xc3\xa9?\xc3\xa9", {true, "/%C3%A9", "/\xc3\xa9", "\xc3\xa9", "", true}},
        {"/[x]?[x]", {true, "/%5Bx%5D", "/[x]", "[x]", "", true}},
        {"/%41|%2F?q=%", {true, "/%41%7C%2F", "/A|/", "q=%", "", true}},
        {"/p?q=%zz {}", refused},  // white space and control bytes never pass
        {"/p?q=\x7f", refused},
        {"/%zz", refused},
        {"/100%", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(viaParseTarget("GET", c.target), c.want);
        // The same path and query behind a scheme and authority: taken the same
        // way, the host named by the target.
        auto absolute = viaParseTarget("GET", "http://h.example:81" + std::string(c.target));
        auto want = c.want;
        if (want.Valid) {
            want.Host = "h.example:81";
        }
        EXPECT_EQ(absolute, want);
    }
    // The authority gets no such leniency; the path may be empty.
    EXPECT_FALSE(viaParseTarget("GET", "http://h|x/a|b").Valid);
    EXPECT_FALSE(viaParseTarget("GET", "http://h\xc3\xa9/a|b").Valid);
    EXPECT_FALSE(viaParseTarget("GET", "h.example/a|b").Valid);
    EXPECT_EQ(viaParseTarget("GET", "http://h?q={}"), (targetParts{true, "", "", "q={}", "h", true}));
}

TEST(parseTarget, takesOtherFormsApart) {
    EXPECT_EQ(viaParseTarget("GET", "*"), (targetParts{true, "*", "*", "", "", false}));
    EXPECT_EQ(viaParseTarget("CONNECT", "example.com:443"), (targetParts{true, "", "", "", "example.com:443", false}));
    EXPECT_EQ(viaParseTarget("GET", "http://example.com:8080/a%20b?x=1"),
              (targetParts{true, "/a%20b", "/a b", "x=1", "example.com:8080", true}));
    EXPECT_FALSE(viaParseTarget("GET", "relative/path").Valid);
}

}  // namespace
}  // namespace pellix
