/*
 * Checks the three decisions that guard the inspector: whether a host name belongs to the proxy,
 * whether a request comes from this machine itself, and whether a request may replay an exchange.
 * The tests are independent tables of inputs and expected answers, with the accepted inputs first
 * and the refused ones after them. Header fields are written as plain name and value pairs, which
 * fieldsOf turns into the type the checks take. A new rule is best added as a row on both sides of
 * its limit.
 */
#include "inspect/inspector_access.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "inspect/inspector_texts.hpp"

namespace pellix {
namespace {

using fieldList = std::vector<std::pair<std::string_view, std::string_view>>;

// Hands the pairs to add in list order and exactly as written, so a case can choose the letter
// case of a name or give an empty value.
headerFields fieldsOf(const fieldList& list) {
    headerFields fields;
    for (auto [name, value] : list) {
        fields.add(name, value);
    }
    return fields;
}

TEST(isOwnHost, acceptsTheSuffixLocalhostAndLoopbackAddressesOnly) {
    struct Case { std::string_view host = {}; bool own = {}; };
    const Case cases[] = {
        {"dev.example", true},
        {"p3000.dev.example", true},
        {"a.b.dev.example", true},
        {"P3000.DEV.Example", true},
        {"p3000.dev.example.", true},
        {"p3000.dev.example:18787", true},
        {"localhost", true},
        {"localhost:18787", true},
        {"LOCALHOST.", true},
        {"3000.localhost:18787", true},
        {"127.0.0.1", true},
        {"127.0.0.1:18787", true},
        {"127.1.2.3:80", true},
        {"[::1]:18787", true},
        {"[::1]", true},
        {"::1", true},
        {"[0:0:0:0:0:0:0:1]:80", true},

        {"", false},
        {":18787", false},
        {"example.com", false},
        {"dev.example.com", false},
        {"evil-dev.example", false},
        {"p3000.devexample", false},
        {"localhost.evil.example", false},
        {"mylocalhost", false},
        {"127.0.0.1.nip.io", false},
        {"127.0.0.1.nip.io:18787", false},
        {"128.0.0.1", false},
        {"10.0.0.1:18787", false},
        {"[::2]:18787", false},
        {"[1::1]", false},
        {"[::ffff:10.0.0.1]", false},
    };
    proxyConfig config;
    // The suffix is given without a leading dot. It matches as a whole host and below any number
    // of labels, so "a.b.dev.example" passes, while "p3000.devexample" lacks the dot between the
    // labels and fails.
    config.DomainSuffix = "dev.example";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isOwnHost(c.host, config), c.own);
    }

    // A suffix is a whole label: "evilsuffix" is not under "suffix".
    config.DomainSuffix = "suffix";
    // Both hosts end in the text "suffix". What tells them apart is the character before it, a dot
    // in the first and a letter in the second.
    EXPECT_TRUE(isOwnHost("a.suffix", config));
    EXPECT_FALSE(isOwnHost("evilsuffix", config));
    // Without a suffix, only the loopback names.
    config.DomainSuffix = "";
    EXPECT_FALSE(isOwnHost("dev.example", config));
    // A lone dot is what a test for "dot plus suffix" would accept once the suffix is empty, so it
    // has to be refused explicitly.
    EXPECT_FALSE(isOwnHost(".", config));
    EXPECT_TRUE(isOwnHost("localhost:18787", config));
}

TEST(fromThisMachine, needsALoopbackPeerWithoutTheEdgesFields) {
    // local defaults to false, so the refused rows name just the peer and the fields that matter.
    struct Case { std::string_view peer = {}; fieldList fields = {}; bool local = {}; };
    const Case cases[] = {
        {.peer = "127.0.0.1:5", .local = true},
        {.peer = "127.0.0.53:5", .local = true},
        {.peer = "[::1]:5", .local = true},
        {.peer = "[::ffff:127.0.0.1]:5", .local = true},
        {.peer = "127.0.0.1:5", .fields = {{"Host", "localhost"}, {"X-Forwarded-For", "192.0.2.9"}}, .local = true},

        {.peer = "192.0.2.2:5"},
        {.peer = "[fd00::2]:5"},
        {.peer = "[::ffff:192.0.2.2]:5"},
        {.peer = "[::2]:5"},
        {.peer = ""},
        {.peer = "127.0.0.1:5", .fields = {{"Cf-Connecting-Ip", "192.0.2.9"}}},
        {.peer = "127.0.0.1:5", .fields = {{"cf-connecting-ip", "127.0.0.1"}}},
        {.peer = "[::1]:5", .fields = {{"CF-RAY", "8f00-LHR"}}},
        {.peer = "[::1]:5", .fields = {{"cf-ray", ""}}},  // present at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fields));
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(fromThisMachine(c.peer, fieldsOf(c.fields)), c.local);
    }
}

TEST(sameOriginReplay, needsTheReplayFieldAndNoOtherSiteOrOrigin) {
    const std::string_view host = "localhost:18787";
    // Built from the header's constants, while the second row below spells the name and value out.
    // Changing a constant therefore fails that row instead of passing unnoticed.
    const std::pair<std::string_view, std::string_view> replay{replayField, replayFieldValue};
    struct Case { fieldList fields = {}; bool allowed = {}; };
    const Case cases[] = {
        {.fields = {replay}, .allowed = true},
        {.fields = {{"x-pellix-replay", "1"}}, .allowed = true},
        {.fields = {replay, {"Sec-Fetch-Site", "same-origin"}}, .allowed = true},
        {.fields = {replay, {"Origin", "http://localhost:18787"}}, .allowed = true},
        {.fields = {replay, {"Origin", "https://localhost:18787"}, {"Sec-Fetch-Site", "same-origin"}}, .allowed = true},

        {.fields = {}},
        {.fields = {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://localhost:18787"}}},
        {.fields = {{replayField, "0"}}},
        {.fields = {{replayField, ""}}},
        {.fields = {{replayField, "1 "}}},
        {.fields = {replay, {"Sec-Fetch-Site", "same-site"}}},
        {.fields = {replay, {"Sec-Fetch-Site", "cross-site"}}},
        {.fields = {replay, {"Sec-Fetch-Site", "none"}}},
        {.fields = {replay, {"Sec-Fetch-Site", ""}}},
        {.fields = {replay, {"Origin", "http://evil.example"}}},
        {.fields = {replay, {"Origin", "http://localhost:18788"}}},
        {.fields = {replay, {"Origin", "http://localhost:18787.evil.example"}}},
        {.fields = {replay, {"Origin", "localhost:18787"}}},
        {.fields = {replay, {"Origin", "null"}}},
        {.fields = {replay, {"Origin", ""}}},
        {.fields = {replay, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}}},
    };
    // Sec-Fetch-Site and Origin may be absent, but one that is present has to match, even when its
    // value is empty. One good field does not make up for a bad one: "same-origin" with a foreign
    // Origin is refused. The origin's port counts, so 18788 fails against 18787, while http and
    // https both pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.fields));
        EXPECT_EQ(sameOriginReplay(fieldsOf(c.fields), host), c.allowed);
    }
}

}  // namespace
}  // namespace pellix
