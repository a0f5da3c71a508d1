/*
 * Feeds assertions to decodeAccessJWTPayload and reads the claims back through stringClaim.
 * Decoding picks the second dot-separated part, then undoes base64url, then parses JSON, and the
 * step that fails decides the error text.
 */
#include "accessdemo/access_jwt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/accessdemo/assertion_builder.hpp"

namespace pellix {
namespace {

constexpr std::string_view subJSON = R"({"sub":"user-1"})";

TEST(decodeAccessJWTPayload, decodesTheSecondPartOrNamesTheFault) {
    // The JSON has 16 bytes, one more than a multiple of three, so the padded form used below
    // really ends in "==".
    const std::string payload = encodeBase64URL(subJSON);
    struct Case {
        // Owns its text, since the cases join temporary strings that a view would outlive.
        std::string assertion = {};
        std::string_view error = {};
        std::string_view sub = {};  // the decoded "sub" claim when there is no error
    };
    // An empty assertion is no error, but "." and "h..s" are: otherwise there has to be a
    // non-empty second part. "h.Y.s" passes that check and fails in the next step, as one
    // character carries 6 bits and cannot fill a byte.
    const Case cases[] = {
        {.assertion = "", .error = ""},
        {.assertion = assertionFor(subJSON), .sub = "user-1"},
        {.assertion = "." + payload, .sub = "user-1"},                 // an empty first part
        {.assertion = "!!." + payload + ".", .sub = "user-1"},         // header and signature are never decoded
        {.assertion = "h." + payload + ".s.extra.parts", .sub = "user-1"},
        {.assertion = "h." + encodeBase64URL(subJSON, true) + ".s", .sub = "user-1"},
        {.assertion = "no-dot-at-all", .error = "invalid JWT shape"},
        {.assertion = "only-trailing-dot.", .error = "invalid JWT shape"},
        {.assertion = "h..s", .error = "invalid JWT shape"},
        {.assertion = ".", .error = "invalid JWT shape"},
        {.assertion = "..", .error = "invalid JWT shape"},
        {.assertion = "h.eyJ+.s", .error = "payload is not valid base64url"},
        {.assertion = "h.ey/J.s", .error = "payload is not valid base64url"},
        {.assertion = "h.Y.s", .error = "payload is not valid base64url"},
        {.assertion = "h.e yJ9.s", .error = "payload is not valid base64url"},
        {.assertion = assertionFor(R"(["a"])"), .error = "payload is not valid JSON"},
        {.assertion = assertionFor("not json"), .error = "payload is not valid JSON"},
        {.assertion = assertionFor(R"({"sub":"x"} trailing)"), .error = "payload is not valid JSON"},
        {.assertion = assertionFor("{}"), .sub = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "assertion \"" << c.assertion << "\"");
        decodedAssertion got = decodeAccessJWTPayload(c.assertion);
        EXPECT_EQ(got.DecodeError, c.error);
        ASSERT_TRUE(got.Claims.has_value());  // a map on every path but null
        // A failure comes with an empty map, so no claims from a half-read payload are left.
        if (!c.error.empty()) {
            EXPECT_TRUE(got.Claims->empty());
        } else {
            EXPECT_EQ(stringClaim(got.Claims, "sub"), c.sub);
        }
    }
}

// JSON null is accepted but yields no map, and stringClaim answers with an empty text for that as
// it does for a missing claim.
TEST(decodeAccessJWTPayload, leavesTheClaimsAbsentForNull) {
    decodedAssertion got = decodeAccessJWTPayload(assertionFor("null"));
    EXPECT_EQ(got.DecodeError, "");
    EXPECT_FALSE(got.Claims.has_value());
    EXPECT_EQ(stringClaim(got.Claims, "sub"), "");
}

}  // namespace
}  // namespace pellix
