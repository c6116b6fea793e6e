// LAN addresses, the firewall answer and the physical-network probe (probe
// endpoints pointed at loopback listeners).
#include <gtest/gtest.h>

#include <asio.hpp>

#include "commands/router.hpp"
#include "lan/lan.hpp"
#include "control_api/engine_control_config.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using lan::LanAddressItem;

// Checks how the machine's LAN addresses are read from a listing, how the two LAN channels answer
// through the command router, and how the physical-network probe decides. The listing table needs
// no network, since it feeds fixed text to the parser. The probe test swaps the shared list of
// endpoints for loopback ports, so the answer depends only on which of them accept a connection.
TEST(Lan, ListingTable) {
    struct Case {
        std::string name;
        std::string listing;
        std::vector<LanAddressItem> items;
    };
    const std::vector<Case> cases = {
        {"loopback, docker and ethernet",
         "1: lo    inet 127.0.0.1/8 scope host lo\n"
         "3: docker0    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\n"
         "2: eth0    inet 192.168.1.23/24 brd 192.168.1.255 scope global eth0\r\n",
         {{"docker0", "172.17.0.1"}, {"eth0", "192.168.1.23"}}},
        {"sorted as text", "2: b    inet 9.1.1.1/8 scope global b\n3: a    inet 10.0.0.9/8 scope global a\n",
         {{"a", "10.0.0.9"}, {"b", "9.1.1.1"}}},
        {"same address twice keeps the smaller name",
         "2: wlan0    inet 10.1.1.5/24 scope global wlan0\n3: eth1    inet 10.1.1.5/24 scope global eth1\n",
         {{"eth1", "10.1.1.5"}}},
        {"exclusions",
         "2: a    inet 198.18.0.1/15 scope global a\n3: b    inet 198.19.3.3/15 scope global b\n"
         "4: c    inet 169.254.3.3/16 scope global c\n5: d    inet 192.168.1.255/23 scope global d\n"
         "6: e    inet 10.1.2.0/16 scope global e\n7: f    inet 0.0.0.0/0 scope global f\n"
         "8: g    inet6 fe80::1/64 scope link\nshort line\n9: h    inet 198.20.1.1/24 scope global h\n",
         {{"h", "198.20.1.1"}}},
        {"address without prefix", "2: x    inet 10.2.3.4 scope global x\n", {{"x", "10.2.3.4"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(lan::parse_lan_listing(c.listing), c.items) << c.name;
    // The fallback: the local address of a route towards the configured endpoint.
    EXPECT_EQ(lan::route_local_address("127.0.0.1:9"), std::optional<std::string>("127.0.0.1"));
    // The route lookup above does return loopback, so this check is what keeps such an address
    // out.
    EXPECT_FALSE(lan::is_usable_ipv4("127.0.0.1"));
}

TEST(Lan, Channels) {
    TestApp app;
    commands::Router router;
    commands::register_all_channels(router);
    auto call = [&](const std::string& channel, const json& payload) {
        return app.run(router.handle_invoke(app.app, "main", {channel, payload}));
    };
    // The last payload equals 20000, which is in range, but nlohmann parses 2e4 as a
    // floating-point number and it is refused like 20808.5.
    const std::vector<json> refused = {nullptr, json::object(), json{{"port", 1023}}, json{{"port", 65536}},
                                       json{{"port", -1}}, json{{"port", 20808.5}}, json{{"port", "20808"}},
                                       json::parse(R"({"port": 2e4})")};
    for (const auto& p : refused) {
        auto r = call("app:getLanFirewallStatus", p);
        ASSERT_FALSE(r.has_value()) << p.dump();
        EXPECT_EQ(r.error(), app_error("VALIDATION_ERROR", "port must be between 1024 and 65535")) << p.dump();
    }
    // With 1023 and 65536 refused above, the two ends here show that the range is inclusive.
    for (int port : {1024, 20808, 65535}) {
        auto r = call("app:getLanFirewallStatus", json{{"port", port}});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (json{{"allowsInbound", true}, {"isSupported", false}, {"tunReady", false}}));
    }
    auto addresses = call("app:getLanIpAddresses", nullptr);
    ASSERT_TRUE(addresses.has_value());
    // The addresses differ from machine to machine, so only the agreement of the two lists is
    // checked.
    ASSERT_EQ((*addresses)["addresses"].size(), (*addresses)["items"].size());
    for (std::size_t i = 0; i < (*addresses)["items"].size(); ++i)
        EXPECT_EQ((*addresses)["addresses"][i], (*addresses)["items"][i]["ip"]);
}

TEST(Lan, PhysicalNetworkProbe) {
    TestApp app;
    asio::io_context io;
    // Port 0 lets the system pick a free port. Nothing calls accept: the kernel completes the
    // handshake for a listening socket, which is enough for a connect to succeed.
    asio::ip::tcp::acceptor open_listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string open = "127.0.0.1:" + std::to_string(open_listener.local_endpoint().port());
    auto closed = [] { return "127.0.0.1:" + std::to_string(free_tcp_port()); };
    auto& endpoints = runtime::engine_control_endpoints().physical_probe_endpoints;
    // Six refuse at once, the last one accepts.
    endpoints = {closed(), closed(), closed(), closed(), closed(), closed(), open};
    EXPECT_TRUE(app.run(lan::is_physical_network_ready(app.app)));
    // All refuse: false.
    endpoints = {closed(), closed(), closed(), closed(), closed(), closed(), closed()};
    EXPECT_FALSE(app.run(lan::is_physical_network_ready(app.app)));
    // Unparsable endpoints count as failures.
    endpoints = {"no-port", ":", closed()};
    EXPECT_FALSE(app.run(lan::is_physical_network_ready(app.app)));
}
