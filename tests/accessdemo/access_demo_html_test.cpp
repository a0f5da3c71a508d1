/*
 * Pins the access demo page down to its exact markup. A test takes a model from one of two
 * builders, changes the few fields it is about, renders it with renderAccessDemoHTML and uses
 * countOf to see how often an expected fragment occurs. Counting also catches a fragment that is
 * doubled or should be gone. The last two tests go beneath the page to claimRow and fallback and
 * compare their exact return values.
 */
#include "accessdemo/access_demo_html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pellix {
namespace {

// Overlapping matches count too, because the next search starts one character after the last hit:
// "{{" occurs twice in "{{{". An empty needle would match at each position and at the end, giving
// the text's size plus one.
std::size_t countOf(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Does no escaping, so a test of special characters has to pass the value in its escaped form.
std::string valueRow(std::string_view key, std::string_view value) {
    return "<div class=\"key\">" + std::string(key) + "</div><div class=\"value\">" + std::string(value) + "</div>";
}

accessDemoModel anonymousModel() {
    return {.Host = "test.dev.example",
            .DemoURL = "https://test.dev.example",
            .LogoutURL = "https://test.dev.example/cdn-cgi/access/logout"};
}

// Starts from the anonymous model so that host and links are the same in both states. The address
// is in mixed case in Email and EmailHeader but in lower case in NormalizedEmail, so a row filled
// from the wrong one of these shows up.
accessDemoModel signedInModel() {
    accessDemoModel m = anonymousModel();
    m.Authenticated = true;
    m.Email = "Alice@Example.com";
    m.NormalizedEmail = "alice@example.com";
    m.EmailHeader = "Alice@Example.com";
    m.AssertionReceived = true;
    m.ClaimEmail = "alice@example.com";
    m.Subject = "sub-1";
    m.Issuer = "https://team.cloudflareaccess.com";
    m.Audience = "aud-1, aud-2";
    m.TokenType = "app";
    m.IssuedAt = "2023-11-14T22:13:20Z";
    m.NotBefore = "2023-11-14T22:13:20Z";
    m.ExpiresAt = "2023-11-14T23:13:20Z";
    return m;
}

TEST(renderAccessDemoHTML, showsTheWaitingPageWithoutAnIdentity) {
    const std::string page = renderAccessDemoHTML(anonymousModel());
    EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
    // A leftover pair of braces would mean that a template placeholder was not replaced.
    EXPECT_EQ(countOf(page, "{{"), 0u);
    EXPECT_EQ(countOf(page, "Cloudflare Access demo"), 2u);  // title element and heading
    EXPECT_EQ(countOf(page, "<title>Cloudflare Access demo</title>"), 1u);
    EXPECT_EQ(countOf(page, "<div class=\"status warn\">Waiting for Access identity</div>"), 1u);
    EXPECT_EQ(countOf(page, "<strong>test.dev.example</strong>"), 1u);
    EXPECT_EQ(countOf(page, "Sign out"), 0u);
    EXPECT_EQ(countOf(page, "class=\"actions\""), 0u);
    EXPECT_EQ(countOf(page, valueRow("Authenticated email", "not received")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Normalized email", "not available")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Cf-Access-Authenticated-User-Email", "not received")), 1u);
    EXPECT_EQ(countOf(page, valueRow("JWT assertion", "not received")), 1u);
    // One string for all eight rows, so their order, their indentation and the closing tag after
    // the last one are checked as well as their texts. Separate row counts would still pass with
    // two rows swapped.
    const std::string rows = "\n        " + valueRow("email", "not available") + "\n        " +
                             valueRow("sub", "not available") + "\n        " + valueRow("iss", "not available") +
                             "\n        " + valueRow("aud", "not available") + "\n        " +
                             valueRow("type", "not available") + "\n        " + valueRow("iat", "not available") +
                             "\n        " + valueRow("nbf", "not available") + "\n        " +
                             valueRow("exp", "not available") + "\n      </div>";
    EXPECT_EQ(countOf(page, "<div class=\"grid\">" + rows), 1u);
    EXPECT_EQ(countOf(page, "<a class=\"button\" href=\"https://test.dev.example\">Open protected demo URL</a>"), 1u);
    for (std::string_view step : {"Start Pellix and keep cloudflared connected.",
                                  "Open the protected demo URL in a browser.",
                                  "Complete the Cloudflare Access identity provider prompt.",
                                  "Return here and confirm the email and JWT claims are visible."}) {
        EXPECT_EQ(countOf(page, "<li>" + std::string(step) + "</li>"), 1u) << step;
    }
}

TEST(renderAccessDemoHTML, showsTheIdentityAndSignOutWhenAuthenticated) {
    const std::string page = renderAccessDemoHTML(signedInModel());
    EXPECT_EQ(countOf(page, "{{"), 0u);
    EXPECT_EQ(countOf(page, "Cloudflare Access login complete"), 2u);
    // Title and heading have to change together; one left on the waiting text would be counted
    // here.
    EXPECT_EQ(countOf(page, "Cloudflare Access demo"), 0u);
    EXPECT_EQ(countOf(page, "<div class=\"status ok\">Identity received</div>"), 1u);
    EXPECT_EQ(countOf(page, "<div class=\"actions\"><a class=\"button secondary\" "
                            "href=\"https://test.dev.example/cdn-cgi/access/logout\">Sign out</a></div>"),
              1u);
    EXPECT_EQ(countOf(page, valueRow("Authenticated email", "Alice@Example.com")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Normalized email", "alice@example.com")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Cf-Access-Authenticated-User-Email", "Alice@Example.com")), 1u);
    EXPECT_EQ(countOf(page, valueRow("JWT assertion", "received")), 1u);
    EXPECT_EQ(countOf(page, valueRow("aud", "aud-1, aud-2") + "\n        " + valueRow("type", "app")), 1u);
    EXPECT_EQ(countOf(page, valueRow("exp", "2023-11-14T23:13:20Z") + "\n      </div>"), 1u);
    // The model fills all the claims, so a fallback text would mean that a field did not reach its
    // row.
    EXPECT_EQ(countOf(page, "not available"), 0u);
    EXPECT_EQ(countOf(page, "Open protected demo URL"), 1u);  // independent of the identity
}

// The row is built from two fields: AssertionReceived picks "not received" or "received", and a
// non-empty DecodeError is added after ", decode error: ". The error texts are the ones
// decodeAccessJWTPayload is tested to return.
TEST(renderAccessDemoHTML, writesTheJWTStatus) {
    struct Case {
        bool received = {};
        std::string_view decodeError = {};
        std::string_view shown = {};
    };
    const Case cases[] = {
        {.received = false, .shown = "not received"},
        {.received = true, .shown = "received"},
        {.received = true, .decodeError = "invalid JWT shape", .shown = "received, decode error: invalid JWT shape"},
        {.received = true,
         .decodeError = "payload is not valid base64url",
         .shown = "received, decode error: payload is not valid base64url"},
        {.received = true,
         .decodeError = "payload is not valid JSON",
         .shown = "received, decode error: payload is not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        accessDemoModel m = anonymousModel();
        m.AssertionReceived = c.received;
        m.DecodeError = c.decodeError;
        EXPECT_EQ(countOf(renderAccessDemoHTML(m), valueRow("JWT assertion", c.shown)), 1u);
    }
}

// The host holds all five characters that have to become entities. The ampersand must be escaped
// before the others or in the same pass: done last, it would turn "&lt;" into "&amp;lt;" and the
// counts would drop to zero.
TEST(renderAccessDemoHTML, escapesEveryInsertedValue) {
    accessDemoModel m = signedInModel();
    m.Host = "h<&>'\".example";
    m.LogoutURL = "https://a\"b<c/cdn-cgi/access/logout?x='1'&y";
    // Unescaped, the quote and the angle bracket would end the href attribute and the tag, and the
    // rest would become markup.
    m.DemoURL = "https://test.x\"><script>";
    m.Email = "<b>\"Eve\" & 'co'</b>";
    m.NormalizedEmail = "e&e";
    m.EmailHeader = "h>h";
    m.Subject = "<script>alert(1)</script>";
    m.Audience = "a&b";
    const std::string page = renderAccessDemoHTML(m);
    EXPECT_EQ(countOf(page, "<strong>h&lt;&amp;&gt;&#39;&#34;.example</strong>"), 1u);
    EXPECT_EQ(countOf(page, "href=\"https://a&#34;b&lt;c/cdn-cgi/access/logout?x=&#39;1&#39;&amp;y\">Sign out"), 1u);
    EXPECT_EQ(countOf(page, "href=\"https://test.x&#34;&gt;&lt;script&gt;\">Open protected demo URL"), 1u);
    EXPECT_EQ(countOf(page, valueRow("Authenticated email", "&lt;b&gt;&#34;Eve&#34; &amp; &#39;co&#39;&lt;/b&gt;")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Normalized email", "e&amp;e")), 1u);
    EXPECT_EQ(countOf(page, valueRow("Cf-Access-Authenticated-User-Email", "h&gt;h")), 1u);
    EXPECT_EQ(countOf(page, valueRow("sub", "&lt;script&gt;alert(1)&lt;/script&gt;")), 1u);
    EXPECT_EQ(countOf(page, valueRow("aud", "a&amp;b")), 1u);
    EXPECT_EQ(countOf(page, "<script>"), 0u);
}

// Inserted values must not be scanned again for placeholders. If Email were filled in first and
// the host afterwards, the email row would show the host instead of the literal "{{HOST}}".
TEST(renderAccessDemoHTML, showsPlaceholdersInValuesLiterally) {
    accessDemoModel m = signedInModel();
    m.Email = "{{HOST}}";
    m.Subject = "{{TITLE}}{{CLAIM_ROWS}}";
    m.Host = "{{email}}";
    const std::string page = renderAccessDemoHTML(m);
    EXPECT_EQ(countOf(page, valueRow("Authenticated email", "{{HOST}}")), 1u);
    EXPECT_EQ(countOf(page, valueRow("sub", "{{TITLE}}{{CLAIM_ROWS}}")), 1u);
    EXPECT_EQ(countOf(page, "<strong>{{email}}</strong>"), 1u);
    // One pair from the email, two from the subject and one from the host; a fifth would be a
    // template placeholder that was not replaced.
    EXPECT_EQ(countOf(page, "{{"), 4u);
}

// Empty text and pure white space count as blank. A value with text in it keeps its surrounding
// spaces, as the issuer shows.
TEST(renderAccessDemoHTML, fallsBackForBlankValuesOnly) {
    accessDemoModel m = signedInModel();
    m.Email = " \t";
    m.Subject = "   ";
    m.Issuer = " spaced ";
    m.Host = "";
    const std::string page = renderAccessDemoHTML(m);
    EXPECT_EQ(countOf(page, valueRow("Authenticated email", "not received")), 1u);
    EXPECT_EQ(countOf(page, valueRow("sub", "not available")), 1u);
    EXPECT_EQ(countOf(page, valueRow("iss", " spaced ")), 1u);
    EXPECT_EQ(countOf(page, "<strong></strong>"), 1u);  // no fallback for the host
}

TEST(renderAccessDemoHTML, leavesTheDemoLinkLineEmptyWithoutADemoURL) {
    // Taken by value, since the elements of an initializer list are const and DemoURL has to be
    // changed.
    for (accessDemoModel m : {anonymousModel(), signedInModel()}) {
        m.DemoURL = "";
        const std::string page = renderAccessDemoHTML(m);
        EXPECT_EQ(countOf(page, "Open protected demo URL"), 0u);
        // The link is gone but its line stays, so six spaces of indentation stand alone between
        // the paragraph and the list.
        EXPECT_EQ(countOf(page, "</p>\n      \n      <ol class=\"steps\">"), 1u);
    }
}

TEST(claimRow, escapesLabelAndValue) {
    struct Case {
        std::string_view label = {};
        std::string_view value = {};
        std::string_view want = {};
    };
    const Case cases[] = {
        {.label = "aud", .value = "a<b", .want = "<div class=\"key\">aud</div><div class=\"value\">a&lt;b</div>"},
        {.label = "<l>", .value = "", .want = "<div class=\"key\">&lt;l&gt;</div><div class=\"value\">not available</div>"},
        {.label = "iss", .value = "\u00a0\n", .want = "<div class=\"key\">iss</div><div class=\"value\">not available</div>"},
        {.label = "sub", .value = " x ", .want = "<div class=\"key\">sub</div><div class=\"value\"> x </div>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(claimRow(c.label, c.value), c.want);
    }
}

// Blank is judged by Unicode white space, so an ideographic space and a line separator are
// replaced too. The lone byte 0xff is not valid UTF-8, yet it is not blank and comes back
// unchanged.
TEST(fallback, replacesBlankValuesOnly) {
    EXPECT_EQ(fallback("", "fb"), "fb");
    EXPECT_EQ(fallback(" \t\u3000\u2028", "fb"), "fb");
    EXPECT_EQ(fallback(" x ", "fb"), " x ");
    EXPECT_EQ(fallback("\xff", "fb"), "\xff");
}

}  // namespace
}  // namespace pellix
