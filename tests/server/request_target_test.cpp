// Request targets: the plain origin form read directly must give exactly what the
// URL parser gives, and everything else must still reach the URL parser.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "server/request_parser.hpp"

namespace pellix {
namespace {

// The results of one parse, compared as a whole. For a refused target this demands more than Valid
// being false: the strings must be empty and HasQuery false as well.
struct targetParts {
    bool Valid;
    std::string EscapedPath, Path, RawQuery, Host;
    bool HasQuery;
    bool operator==(const targetParts&) const = default;
};

// GoogleTest prints values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& os, const targetParts& p) {
    return os << (p.Valid ? "valid" : "invalid") << " path=" << p.EscapedPath << " decoded=" << p.Path
              << " query?=" << p.HasQuery << " query=" << p.RawQuery << " host=" << p.Host;
}

targetParts viaParseTarget(std::string_view method, std::string_view target) {
    // A new request for each call, so nothing from an earlier target can show up in the result.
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
    // The encoded parts are views into the target and are copied into strings. Host stays empty
    // because an origin form names no host. HasQuery separates "/p?" from "/p", whose RawQuery is
    // empty in both cases.
    return {true, std::string(url->encoded_path()), url->path(), std::string(url->encoded_query()), {},
            url->has_query()};
}

TEST(parseTarget, readsOriginFormTargetsAsTheURLParserDoes) {
    // Mixes plain targets with escapes, and with spaces, quotes, fragments, control and non-ASCII
    // bytes and broken escapes; no outcome is written down, as the URL parser supplies it.
    for (std::string_view target : {
             "/", "/index.html", "/a/b/c", "//double//slashes", "/p?q=1", "/p?", "/?q=1&r=2", "/p?q=a/b?c",
             "/~user/x-y_z.txt", "/a:b@c!$&'()*+,;=", "/%7Euser", "/a%20b?q=%41", "/a b", "/p?q=a b", "/\"",
             "/p#frag", "/p?q#frag", "/\x7f", "/\xc3\xa9", "/%zz", "/p?q=%", "/[x]", "/p?[x]",
         }) {
        SCOPED_TRACE(target);
        EXPECT_EQ(viaParseTarget("GET", target), viaURLParser(target));
    }
}

TEST(parseTarget, takesOtherFormsApart) {
    EXPECT_EQ(viaParseTarget("GET", "*"), (targetParts{true, "*", "*", "", "", false}));
    // CONNECT carries only host and port, so the path stays empty.
    EXPECT_EQ(viaParseTarget("CONNECT", "example.com:443"), (targetParts{true, "", "", "", "example.com:443", false}));
    // Host keeps its port, and only Path is decoded.
    EXPECT_EQ(viaParseTarget("GET", "http://example.com:8080/a%20b?x=1"),
              (targetParts{true, "/a%20b", "/a b", "x=1", "example.com:8080", true}));
    EXPECT_FALSE(viaParseTarget("GET", "relative/path").Valid);
}

}  // namespace
}  // namespace pellix
