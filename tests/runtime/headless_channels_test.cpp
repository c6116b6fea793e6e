// The engine-control channels through the headless host, as the pages reach them.
#include <gtest/gtest.h>

#include "support/headless.hpp"

using namespace ravu2::test;
using nlohmann::json;

namespace {
json request(const std::string& channel, json payload = nullptr) {
    return json{{"request", {{"channel", channel}, {"payload", payload}}}};
}
}  // namespace

TEST(HeadlessChannels, EngineControlChannelsAnswer) {
    TempDir home;
    auto s = headless_session(home.path(), {
        request("vpn:getStatus"),
        request("vpn:getTraffic"),
        request("connections:start", json{{"intervalMs", 499}}),
        json{{"waitMs", 1500}},
        request("connections:stop"),
        request("connections:closeMany", json{{"ids", std::vector<std::string>(101, "x")}}),
        request("nodeLatency:test", json{{"nodeIds", {"a"}}}),
        request("checker:proxyChainLatency"),
        request("app:getLanFirewallStatus", json{{"port", 20808}}),
        request("connections:getSnapshot"),
    }, {{"SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:1"}});
    ASSERT_EQ(s.run.exit_code, 0) << s.run.err;
    auto replies = s.replies();
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_EQ(replies[0], (json{{"ok", true}, {"data", {{"activeMixedPort", nullptr}, {"connectedAtMs", nullptr}, {"detail", nullptr}, {"state", "disconnected"}}}, {"error", nullptr}}));
    EXPECT_EQ(replies[1]["data"]["downloadTotalBytes"], 0);
    EXPECT_EQ(replies[1]["data"]["uploadTotalBytes"], 0);
    EXPECT_TRUE(replies[1]["data"]["ts"].is_number_unsigned());
    EXPECT_EQ(replies[2]["data"], (json{{"started", true}}));
    EXPECT_EQ(replies[3]["data"], (json{{"stopped", true}}));
    EXPECT_EQ(replies[4]["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(replies[4]["error"]["message"], "ids must contain at most 100 items");
    EXPECT_EQ(replies[5]["error"]["code"], "AUTH_REAUTH_REQUIRED");
    EXPECT_EQ(replies[6]["error"]["code"], "VPN_NOT_CONNECTED");
    EXPECT_EQ(replies[7]["data"], (json{{"allowsInbound", true}, {"isSupported", false}, {"tunReady", false}}));
    EXPECT_EQ(replies[8]["data"]["state"], "disconnected");
    // 499 ms becomes 1000: in 1.5 s the monitor sent two snapshots, to the inspector only.
    auto snapshots = s.events("connections:onSnapshot");
    EXPECT_EQ(snapshots.size(), 2u);
    for (const auto& e : snapshots) EXPECT_EQ(e["state"], "disconnected");
    for (const auto& line : s.lines)
        if (line.value("event", "") == "connections:onSnapshot") {
            EXPECT_EQ(line["window"], "connections_inspector");
        }
    // Nothing changed the status, and the stop that the exit at the end of
    // input runs finds nothing connected, so it announces no transition.
    EXPECT_TRUE(s.events("vpn:onStatus").empty());
}
