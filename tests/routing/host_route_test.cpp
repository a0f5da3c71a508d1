#include "routing/host_route.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "common/host_port.hpp"
#include "routing/resolve_target.hpp"
#include "tests/routing/routing_test_config.hpp"

namespace pellix {
namespace {

// What the route of `host` must be: the routing functions' own answers.
void expectRouteOf(const hostRoute& got, std::string_view host, const proxyConfig& config) {
    SCOPED_TRACE(host);
    EXPECT_EQ(got.demo, isAccessDemoHost(host, config));
    auto target = resolveTarget(host, config);
    if (target) {
        EXPECT_EQ(got.port, target.value().Port);
        EXPECT_EQ(got.rejection, "");
        EXPECT_EQ(got.upstreamAddress, formatHostPort(config.TargetHost, target.value().Port));
    } else {
        EXPECT_EQ(got.port, 0);
        EXPECT_EQ(got.rejection, target.error().text);
        EXPECT_EQ(got.upstreamAddress, "");
    }
}

// Hosts in the order a thread's connections might send them: the same one again,
// one that fails after one that resolved and the other way round, the demo host,
// names that differ in case only.
TEST(hostRoutes, giveEachHostItsOwnRouteWhateverCameBefore) {
    auto config = routingConfig("dev.example");
    config.TargetHost = "127.0.0.1";
    const std::string_view hosts[] = {
        "5173.dev.example", "5173.dev.example", "p3000.dev.example", "9999.dev.example", "9999.dev.example",
        "8080.dev.example", "test.dev.example", "5173.other.example", "", "5173.DEV.example", "5173.dev.example",
    };
    hostRoutes routes;
    for (std::string_view host : hosts) {
        expectRouteOf(routes.of(host, config), host, config);
    }
}

TEST(hostRoutes, followTheConfigurationTheyAreAskedUnder) {
    auto narrow = routingConfig("dev.example");
    narrow.TargetHost = "127.0.0.1";
    auto wide = routingConfig("dev.example", true);
    wide.TargetHost = "::1";
    hostRoutes routes;
    for (const proxyConfig* config : {&narrow, &wide, &narrow}) {
        expectRouteOf(routes.of("9000.dev.example", *config), "9000.dev.example", *config);
    }
}

}  // namespace
}  // namespace pellix
