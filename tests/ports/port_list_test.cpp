/*
 * Follows the port list from a socket table to its JSON and its page. portStatesFromTable joins
 * the allow list, the sockets and the target's addresses into one state per port, and hands back
 * through `holders` the sockets behind the listening ones. A portList holds such states together
 * with the suffix, scheme and port that portLinks builds addresses from. Both outputs are made
 * from that list and compared as text. The sockets are fixed values, so the results do not depend
 * on what listens on the machine.
 */
#include "ports/port_list.hpp"

#include <gtest/gtest.h>

#include "config/read_config.hpp"
#include "ports/port_list_page.hpp"

namespace pellix {
namespace {

// The mapped 16-byte form that socket addresses have: the four numbers follow ten zeros and two
// 0xff.
ipBytes v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// All zeros is ::, the IPv6 wildcard. It differs from v4(0, 0, 0, 0), which carries the 0xff
// prefix.
const ipBytes v6Any{};

std::vector<listeningSocket> table() {
    return {
        {.Address = v4(127, 0, 0, 1), .Port = 5173, .Uid = 1000, .Inode = 11},
        {.Address = v4(192, 168, 1, 5), .Port = 3000, .Uid = 1000, .Inode = 12},  // not where the target is
        {.Address = v4(0, 0, 0, 0), .Port = 8080, .Uid = 1000, .Inode = 13},
        {.Address = v6Any, .Port = 8080, .Uid = 1000, .Inode = 14},  // the same port again
        {.Address = v4(127, 0, 0, 1), .Port = 9999, .Uid = 1000, .Inode = 15},  // not allowed
    };
}

TEST(portStates, followTheAllowListAndNameTheSocketOfEachListeningPort) {
    auto allowed = parseAllowedPorts("8080,3000,5173,8000", "DEV_PROXY_ALLOWED_PORTS").value();
    std::vector<listeningSocket> holders;
    auto states = portStatesFromTable(allowed, table(), localTargetAddresses("127.0.0.1"), holders);
    ASSERT_EQ(states.size(), 4u);
    // One state for each allowed port, in rising order and not in the order of the setting. 3000
    // has a socket, but on an address the target does not reach, and 8000 has none, so both are
    // listed as not listening.
    const std::pair<int, bool> want[] = {{3000, false}, {5173, true}, {8000, false}, {8080, true}};
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(states[i].Port, want[i].first);
        EXPECT_EQ(states[i].Listening, want[i].second) << states[i].Port;
    }
    // One holder for each listening port, in the same order. The second socket on 8080, inode 14,
    // adds neither a state nor a holder.
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].Inode, 11u);
    EXPECT_EQ(holders[1].Inode, 13u);
}

TEST(portStates, withEveryPortAllowedListWhatListensOnTheTarget) {
    // With `Any` set there is no list of ports, hence the null, and the table decides what is
    // listed. 3000 drops out because its socket does not reach the target, 9999 comes in, and 8080
    // still appears once.
    allowedPorts any{.Any = true, .Ports = nullptr};
    std::vector<listeningSocket> holders;
    auto states = portStatesFromTable(any, table(), localTargetAddresses("127.0.0.1"), holders);
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].Port, 5173);
    EXPECT_EQ(states[1].Port, 8080);
    EXPECT_EQ(states[2].Port, 9999);
    for (const auto& s : states) {
        EXPECT_TRUE(s.Listening);
    }
    EXPECT_EQ(holders.size(), 3u);
}

TEST(portStates, carryTheOtherLoopbackFamilysAddressAndListItWithEveryPortAllowed) {
    const ipBytes v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<listeningSocket> sockets = {
        {.Address = v6Loopback, .Port = 5173, .Uid = 1000, .Inode = 21},
        {.Address = v4(127, 0, 0, 1), .Port = 3000, .Uid = 1000, .Inode = 22},
    };
    // One list names its ports and the other allows them all. In both, 3000 comes first and 5173
    // second; the named list adds 8000 as a third, which is why the size is checked as at least
    // two.
    const allowedPorts lists[] = {parseAllowedPorts("8000,5173,3000", "DEV_PROXY_ALLOWED_PORTS").value(),
                                  {.Any = true, .Ports = nullptr}};
    for (const allowedPorts& allowed : lists) {
        SCOPED_TRACE(allowed.String());
        std::vector<listeningSocket> holders;
        auto states = portStatesFromTable(allowed, sockets, localTargetAddresses("127.0.0.1"), holders);
        ASSERT_GE(states.size(), 2u);
        EXPECT_TRUE(states[0].Listening);
        EXPECT_EQ(states[0].OtherFamilyAddress, "");
        // 5173 does not listen for this target, yet it has a state even when no list names it, so
        // that the address it does listen on can be shown.
        EXPECT_EQ(states[1].Port, 5173);
        EXPECT_FALSE(states[1].Listening);
        EXPECT_EQ(states[1].OtherFamilyAddress, "::1");
        // The socket on ::1 is no holder: `holders` has just the sockets that take the target's
        // connections.
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(holders[0].Inode, 22u);
    }
}

TEST(portLinks, schemeAndPortComeFromTheRequestWithinBounds) {
    struct Case {
        std::string_view forwardedProto;
        std::string_view scheme;
    };
    // The first item before a comma decides, trimmed and without regard to case, so " https ,
    // http" gives https and "http, https" gives http. Whatever is not exactly https becomes http,
    // so a word such as "javascript" from the request cannot end up as the scheme of a link.
    const Case schemes[] = {
        {"", "http"},         {"https", "https"},      {"HTTPS", "https"},     {" https , http", "https"},
        {"http", "http"},     {"http, https", "http"}, {"javascript", "http"}, {"wss", "http"},
        {"https:", "http"},
    };
    for (const Case& c : schemes) {
        EXPECT_EQ(linkScheme(c.forwardedProto), c.scheme) << c.forwardedProto;
    }

    // The port counts when it is all digits and from 1 to 65535, and it is written back as a
    // number: "h:080" gives ":80". In "::1" the colons belong to the address, so there is no port;
    // an IPv6 host needs brackets to carry one. In the other cases the result is empty, and a link
    // then has no port part.
    const std::pair<std::string_view, std::string_view> hosts[] = {
        {"3000.localhost:18787", ":18787"}, {"dev.example", ""},   {"[::1]:8080", ":8080"}, {"::1", ""},
        {"h:0", ""},                        {"h:65536", ""},      {"h:+80", ""},           {"h:080", ":80"},
        {"h:", ""},                         {" h:443 ", ":443"},  {"h:8x", ""},            {"", ""},
    };
    for (const auto& [host, port] : hosts) {
        EXPECT_EQ(hostPortOf(host), port) << host;
    }

    portList list{.Suffix = "dev.example", .TargetHost = "127.0.0.1", .Scheme = "https", .HostPort = ":8443", .Ports = {}};
    // Two links for each port, one with the bare number as the first label and one with a `p`
    // before it.
    EXPECT_EQ(portLinks(list, 3000),
              (std::vector<std::string>{"https://3000.dev.example:8443/", "https://p3000.dev.example:8443/"}));
    // Without a suffix there is no host name to build, so there are no links at all.
    list.Suffix.clear();
    EXPECT_TRUE(portLinks(list, 3000).empty());
}

// The suffix and the process name contain characters that JSON and HTML output must escape. The
// three ports cover a listener with a known process, a port nobody listens on and a listener whose
// process is unknown.
portList sampleList() {
    return {
        .Suffix = "dev.example&co",
        .TargetHost = "127.0.0.1",
        .Probe = listeningProbe::socketTable,
        .Scheme = "http",
        .HostPort = ":18787",
        .Ports = {{.Port = 3000, .Listening = true, .Process = "<node>", .OtherFamilyAddress = {}},
                  {.Port = 5173, .Listening = false, .Process = {}, .OtherFamilyAddress = {}},
                  {.Port = 8000, .Listening = true, .Process = {}, .OtherFamilyAddress = {}}},
    };
}

TEST(portListJSON, isCompactWithTheProcessOnlyWhereSeen) {
    EXPECT_EQ(portListJSON(sampleList()),
              R"({"suffix":"dev.example\u0026co","target":"127.0.0.1","probe":"socket-table","ports":[)"
              R"({"port":3000,"listening":true,"process":"\u003cnode\u003e","links":["http://3000.dev.example\u0026co:18787/","http://p3000.dev.example\u0026co:18787/"]},)"
              R"({"port":5173,"listening":false,"links":["http://5173.dev.example\u0026co:18787/","http://p5173.dev.example\u0026co:18787/"]},)"
              R"({"port":8000,"listening":true,"links":["http://8000.dev.example\u0026co:18787/","http://p8000.dev.example\u0026co:18787/"]}]})");

    // No ports give an empty array, and a port without a suffix keeps its `links` member, also as
    // an empty array, so a reader can count on both being there.
    portList bare{.Suffix = "", .TargetHost = "10.0.0.2", .Probe = listeningProbe::connect, .Scheme = "http", .HostPort = {}, .Ports = {}};
    EXPECT_EQ(portListJSON(bare), R"({"suffix":"","target":"10.0.0.2","probe":"connect","ports":[]})");
    bare.Ports = {{.Port = 1, .Listening = false, .Process = {}, .OtherFamilyAddress = {}}};
    EXPECT_EQ(portListJSON(bare),
              R"({"suffix":"","target":"10.0.0.2","probe":"connect","ports":[{"port":1,"listening":false,"links":[]}]})");
}

TEST(portListPage, linksTheLivePortsGreysTheOthersAndEscapesEveryValue) {
    std::string page = renderPortListPage(sampleList());
    // Counts the two live ports among the three. The status is `ok` here and `warn` in the cases
    // below, where the count is 0.
    EXPECT_NE(page.find(R"(<div class="status ok" id="status">2 of 3 listening</div>)"), std::string::npos);
    // The page uses the link without the `p`, and shows it without the scheme and the closing
    // slash. The & is escaped both in the attribute and in the text.
    EXPECT_NE(page.find(R"(<li class="live"><span class="port">3000</span>)"
                        R"(<a href="http://3000.dev.example&amp;co:18787/">3000.dev.example&amp;co:18787</a>)"
                        R"(<span class="process">&lt;node&gt;</span></li>)"),
              std::string::npos)
        << page;
    // A port that does not listen shows its host as plain text, with no link to follow.
    EXPECT_NE(page.find(R"(<li class="dead"><span class="port">5173</span><span>5173.dev.example&amp;co:18787</span>)"
                        R"(<span>not listening</span></li>)"),
              std::string::npos);
    EXPECT_NE(page.find(R"(<li class="live"><span class="port">8000</span><a href="http://8000.dev.example&amp;co:18787/">)"),
              std::string::npos);
    // Finding the escaped name once does not rule out a raw one elsewhere, so the whole page is
    // searched, and also for any `{{` left in it.
    EXPECT_EQ(page.find("<node>"), std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos);
    // The probe decides how the page explains its result: this wording goes with the socket table,
    // and the connect probe has its own below.
    EXPECT_NE(page.find("kernel&#39;s table of listening TCP sockets"), std::string::npos);
    // The way to the request inspector, in the header.
    std::size_t link = page.find(R"(<a class="button secondary" id="requests-link" href="/__pellix/requests">Requests</a>)");
    // Checked before the two comparisons, because npos is the largest position and would pass the
    // first of them.
    EXPECT_NE(link, std::string::npos);
    EXPECT_LT(page.find("<header>"), link);
    EXPECT_LT(link, page.find("</header>"));

    // A list with no ports, no suffix and markup in the target's name: the page must say that
    // nothing listens and still escape the host.
    portList none{.Suffix = "", .TargetHost = "dev<box>", .Probe = listeningProbe::connect, .Scheme = "http", .HostPort = {}, .Ports = {}};
    page = renderPortListPage(none);
    EXPECT_NE(page.find(R"(<div class="status warn" id="status">0 of 0 listening</div>)"), std::string::npos);
    EXPECT_NE(page.find("<li>Nothing listens on the target host now.</li>"), std::string::npos);
    EXPECT_NE(page.find("<strong>dev&lt;box&gt;</strong>"), std::string::npos);
    EXPECT_NE(page.find("a TCP connection to the target host"), std::string::npos);

    // A live port keeps its `live` class without a suffix, and the row says why it has no link.
    none.Ports = {{.Port = 3000, .Listening = true, .Process = {}, .OtherFamilyAddress = {}}};
    page = renderPortListPage(none);
    EXPECT_NE(page.find(R"(<li class="live"><span class="port">3000</span><span>no link: no domain suffix is set</span></li>)"),
              std::string::npos);
}

TEST(portList, showsTheOtherFamilyHintAndItsWaysOutInTheJSONAndThePage) {
    portList list{.Suffix = "", .TargetHost = "127.0.0.1", .Probe = listeningProbe::socketTable, .Scheme = "http",
                  .HostPort = {}, .Ports = {{.Port = 5173, .Listening = false, .Process = {}, .OtherFamilyAddress = "::1"}}};
    // `hint` and `fixes` stand between `listening` and `links`. The two fixes start from either
    // side: move the server to the target's address, or make the target "localhost", which reaches
    // both families.
    EXPECT_EQ(portListJSON(list),
              R"({"suffix":"","target":"127.0.0.1","probe":"socket-table","ports":[{"port":5173,"listening":false,)"
              R"("hint":"listening on ::1 only: not reachable at 127.0.0.1",)"
              R"("fixes":["start the dev server on 127.0.0.1","start Pellix with -target-host localhost"],"links":[]}]})");
    std::string page = renderPortListPage(list);
    EXPECT_NE(page.find(R"(<div class="status warn" id="status">0 of 1 listening</div>)"), std::string::npos);
    // The array of fixes becomes one sentence on the page, joined with ", or ".
    EXPECT_NE(page.find(R"(<li class="dead"><span class="port">5173</span><span>no link: no domain suffix is set</span>)"
                        R"(<span class="hint">listening on ::1 only: not reachable at 127.0.0.1</span>)"
                        R"(<span class="fixes">start the dev server on 127.0.0.1, or start Pellix with -target-host )"
                        R"(localhost</span></li>)"),
              std::string::npos)
        << page;
    // The hint replaces the plain words for a dead port and does not stand beside them.
    EXPECT_EQ(page.find("not listening"), std::string::npos);
}

}  // namespace
}  // namespace pellix
