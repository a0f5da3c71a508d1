/*
 * Checks how request fields and the domain suffix become the display texts of an accessDemoModel.
 * The main table builds a request and a config for each case, passes them to buildAccessDemoModel
 * and compares the whole model at once, with JWTs made by assertionFor. The smaller tests take the
 * parts on their own: the normal form of an email and the two URLs.
 */
#include "accessdemo/access_demo_model.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/accessdemo/assertion_builder.hpp"

namespace pellix {

// GoogleTest finds this printer through the namespace of its argument, so it stands in pellix and
// not in the unnamed namespace below, where that lookup would miss it. A field added to the model
// has to be added here by hand to appear in failure messages.
void PrintTo(const accessDemoModel& m, std::ostream* os) {
    *os << "{Authenticated=" << m.Authenticated << " Host=\"" << m.Host << "\" DemoURL=\"" << m.DemoURL
        << "\" LogoutURL=\"" << m.LogoutURL << "\" Email=\"" << m.Email << "\" NormalizedEmail=\""
        << m.NormalizedEmail << "\" EmailHeader=\"" << m.EmailHeader << "\" AssertionReceived="
        << m.AssertionReceived << " DecodeError=\"" << m.DecodeError << "\" ClaimEmail=\"" << m.ClaimEmail
        << "\" Subject=\"" << m.Subject << "\" Issuer=\"" << m.Issuer << "\" Audience=\"" << m.Audience
        << "\" TokenType=\"" << m.TokenType << "\" IssuedAt=\"" << m.IssuedAt << "\" NotBefore=\""
        << m.NotBefore << "\" ExpiresAt=\"" << m.ExpiresAt << "\"}";
}

namespace {

constexpr std::string_view demoHost = "test.dev.example";
constexpr std::string_view demoURL = "https://test.dev.example";
constexpr std::string_view logoutURL = "https://test.dev.example/cdn-cgi/access/logout";

// The three times come in three JSON forms: an integer, a string of digits and a fraction. All are
// read as seconds since 1970 in UTC: 1700000000 gives 2023-11-14T22:13:20Z, and 1700003600.5 is an
// hour later, 23:13:20Z, with the half second dropped.
const std::string fullClaims = assertionFor(
    R"({"email":"claim@example.com","sub":"sub-1","iss":"https://team.cloudflareaccess.com",)"
    R"("aud":["aud-1","aud-2"],"type":"app","iat":1700000000,"nbf":"1700000000","exp":1700003600.5})");

// The email is taken from the header if that has text, otherwise from the "email" claim, and
// having one is what sets Authenticated. An assertion alone is not enough: with just a subject and
// an audience the model stays unauthenticated although AssertionReceived is true.
TEST(buildAccessDemoModel, turnsTheAccessFieldsIntoDisplayTexts) {
    struct Case {
        std::string_view name = {};
        std::string host = std::string(demoHost);
        // A vector, because a field may be repeated. Left empty, the field is not sent at all,
        // which is a different case from sending a blank value.
        std::vector<std::string> emails = {};      // Cf-Access-Authenticated-User-Email values
        std::vector<std::string> assertions = {};  // Cf-Access-Jwt-Assertion values
        std::string suffix = "dev.example";
        accessDemoModel want = {};
    };
    // The header value is trimmed before it is shown, while the claim email keeps its spaces and
    // just its normalized form is trimmed. Of repeated fields the first counts even if it is
    // broken: the valid second assertion is not tried. A blank assertion counts as not received.
    // The demo URL is made from the suffix, so it survives an empty Host, while the logout URL
    // shrinks to its path.
    const Case cases[] = {
        {.name = "neither field",
         .want = {.Host = "test.dev.example", .DemoURL = "https://test.dev.example", .LogoutURL = std::string(logoutURL)}},
        {.name = "email header with spaces and capitals",
         .emails = {"  Alice@Example.COM \t"},
         .want = {.Authenticated = true, .Host = std::string(demoHost), .DemoURL = std::string(demoURL),
                  .LogoutURL = std::string(logoutURL), .Email = "Alice@Example.COM",
                  .NormalizedEmail = "alice@example.com", .EmailHeader = "Alice@Example.COM"}},
        {.name = "blank email header",
         .emails = {" \t\u00a0"},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL)}},
        {.name = "only the first of repeated fields counts",
         .emails = {"first@x.example", "second@x.example"},
         .assertions = {"broken", fullClaims},
         .want = {.Authenticated = true, .Host = std::string(demoHost), .DemoURL = std::string(demoURL),
                  .LogoutURL = std::string(logoutURL), .Email = "first@x.example",
                  .NormalizedEmail = "first@x.example", .EmailHeader = "first@x.example",
                  .AssertionReceived = true, .DecodeError = "invalid JWT shape"}},
        {.name = "header and claim differ: the header wins",
         .emails = {"Header@x.example"},
         .assertions = {" " + fullClaims + " "},
         .want = {.Authenticated = true, .Host = std::string(demoHost), .DemoURL = std::string(demoURL),
                  .LogoutURL = std::string(logoutURL), .Email = "Header@x.example",
                  .NormalizedEmail = "header@x.example", .EmailHeader = "Header@x.example",
                  .AssertionReceived = true, .ClaimEmail = "claim@example.com", .Subject = "sub-1",
                  .Issuer = "https://team.cloudflareaccess.com", .Audience = "aud-1, aud-2", .TokenType = "app",
                  .IssuedAt = "2023-11-14T22:13:20Z", .NotBefore = "2023-11-14T22:13:20Z",
                  .ExpiresAt = "2023-11-14T23:13:20Z"}},
        {.name = "claim email with spaces and no header",
         .assertions = {assertionFor(R"({"email":" Bob@Y.example "})")},
         .want = {.Authenticated = true, .Host = std::string(demoHost), .DemoURL = std::string(demoURL),
                  .LogoutURL = std::string(logoutURL), .Email = " Bob@Y.example ", .NormalizedEmail = "bob@y.example",
                  .AssertionReceived = true, .ClaimEmail = " Bob@Y.example "}},
        {.name = "email claim that is a number",
         .assertions = {assertionFor(R"({"email":42,"sub":"s"})")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true, .Subject = "s"}},
        {.name = "email claim that is a list",
         .assertions = {assertionFor(R"({"email":["a@x.example"]})")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true}},
        {.name = "claim keys are case-sensitive",
         .assertions = {assertionFor(R"({"Email":"a@x.example","SUB":"s"})")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true}},
        {.name = "valid assertion without email is not authenticated",
         .assertions = {assertionFor(R"({"sub":"s","aud":"one"})")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true, .Subject = "s", .Audience = "one"}},
        {.name = "blank assertion",
         .assertions = {" \t "},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL)}},
        {.name = "undecodable assertion beside an email header",
         .emails = {"a@x.example"},
         .assertions = {"h.eyJ+.s"},
         .want = {.Authenticated = true, .Host = std::string(demoHost), .DemoURL = std::string(demoURL),
                  .LogoutURL = std::string(logoutURL), .Email = "a@x.example", .NormalizedEmail = "a@x.example",
                  .EmailHeader = "a@x.example", .AssertionReceived = true,
                  .DecodeError = "payload is not valid base64url"}},
        {.name = "payload of null",
         .assertions = {assertionFor("null")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true}},
        {.name = "payload that is a list",
         .assertions = {assertionFor("[1]")},
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL),
                  .AssertionReceived = true, .DecodeError = "payload is not valid JSON"}},
        {.name = "Host in capitals with a port",
         .host = "TEST.dev.example:8443",
         .want = {.Host = std::string(demoHost), .DemoURL = std::string(demoURL), .LogoutURL = std::string(logoutURL)}},
        {.name = "no domain suffix",
         .host = "test.anything",
         .suffix = "",
         .want = {.Host = "test.anything", .LogoutURL = "https://test.anything/cdn-cgi/access/logout"}},
        {.name = "empty Host",
         .host = "",
         .want = {.DemoURL = std::string(demoURL), .LogoutURL = "/cdn-cgi/access/logout"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        incomingRequest request;
        request.Method = "GET";
        request.Host = c.host;
        for (const std::string& email : c.emails) {
            // The name is added in lower case, yet the cases expect the email to be found, so the
            // lookup must not depend on the usual capitals.
            request.Header.add("cf-access-authenticated-user-email", email);
        }
        for (const std::string& assertion : c.assertions) {
            request.Header.add("Cf-Access-Jwt-Assertion", assertion);
        }
        proxyConfig config;
        config.DomainSuffix = c.suffix;
        // Comparing whole models also catches a field that was filled but should have kept its
        // default, such as a claim set beside a decode error.
        EXPECT_EQ(buildAccessDemoModel(request, config), c.want);
    }
}

// Lower-casing works character by character and beyond ASCII, and Unicode white space is trimmed
// from both ends. Bytes that are not valid UTF-8 become one U+FFFD each, so the cut-off sequence
// e2 82 gives two.
TEST(normalizeAccessEmail, trimsAndLowersEveryCharacter) {
    struct Case {
        std::string_view email = {};
        std::string_view want = {};
    };
    // The literal "A\xff" "B@x" is split because a hex escape takes in all the hex digits that
    // follow, and B is one.
    const Case cases[] = {
        {.email = "", .want = ""},
        {.email = " \t A.B@Example.COM \u3000", .want = "a.b@example.com"},
        {.email = "\u00c9MILE@\u0394.example", .want = "\u00e9mile@\u03b4.example"},
        {.email = "\u03a3\u0391", .want = "\u03c3\u03b1"},  // simple mapping: no final sigma
        {.email = "A\xff" "B@x", .want = "a\uFFFD" "b@x"},
        {.email = " \xe2\x82 ", .want = "\uFFFD\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(normalizeAccessEmail(c.email), c.want);
    }
}

TEST(accessDemoURL, isEmptyWithoutASuffix) {
    EXPECT_EQ(accessDemoURL("dev.example"), "https://test.dev.example");
    EXPECT_EQ(accessDemoURL(""), "");
}

TEST(accessLogoutURL, usesTheHostNormalFormOverHttps) {
    struct Case {
        std::string_view host = {};
        std::string_view want = {};
    };
    // A final dot is dropped before the port is cut off: "TEST.dev.example." loses its dot, but "
    // TEST.Dev.Example.:8443" ends in the port, so the dot in front of it stays. A host that comes
    // out empty, as " . " does, gives the bare path, which a browser resolves against the current
    // site.
    const Case cases[] = {
        {.host = "test.dev.example", .want = "https://test.dev.example/cdn-cgi/access/logout"},
        {.host = " TEST.Dev.Example.:8443", .want = "https://test.dev.example./cdn-cgi/access/logout"},
        {.host = "TEST.dev.example.", .want = "https://test.dev.example/cdn-cgi/access/logout"},
        {.host = "", .want = "/cdn-cgi/access/logout"},
        {.host = " . ", .want = "/cdn-cgi/access/logout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(accessLogoutURL(c.host), c.want);
    }
}

}  // namespace
}  // namespace pellix
