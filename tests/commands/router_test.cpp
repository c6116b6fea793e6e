/*
 * Checks the table of IPC channels and the router in front of it: which names exist, how an alias
 * reaches its target's arm, and what an unknown name is answered. RouterFixture runs handle_invoke
 * to completion on the application's executor, so a route call is synchronous, and the arms from
 * echo_arm return their name and payload to show which one ran. The last test goes through
 * Application::ipc_invoke instead, with several calls in flight at once.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "application/application.hpp"
#include "support/log_capture.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::commands;
using namespace ravu2::test;

namespace {

// The channels the pages may invoke, as the router must accept them.
const std::vector<std::string> kExpectedChannels = {
    "app:openExternal", "app:openTimeSettings", "app:editCustomRuleFile", "settings:openCustomRulesFile",
    "app:consumeStartupAutoRefresh", "app:notifyBootstrapComplete", "app:installDotnet", "app:performOneKeyRepair",
    "app:getLanIpAddresses", "app:getLanFirewallStatus", "singboxDownload:getStatus", "window:minimize",
    "window:toggleMaximize", "window:close", "window:isMaximized", "window:setAlwaysOnTop", "window:setTitle",
    "discord:syncPresence", "discord:stop", "uwp:getApps", "uwp:setLoopback", "uwp:enableAll", "settings:get",
    "settings:set", "selection:get", "selection:set", "vpn:start", "vpn:stop", "vpn:toggle", "vpn:getStatus",
    "vpn:getTraffic", "auth:login", "auth:logout", "auth:getSessionSummary", "auth:getSessionPackages",
    "auth:refreshSessionSummary", "auth:getAutoAuth", "auth:getLoginIdentity", "auth:setLoginIdentity",
    "product:list", "nodeLatency:uploadResults", "app:exportLiveConfig", "app:getVersionControl", "app:getAvatar",
    "app:getClientAnnouncement", "app:markClientAnnouncementShown", "app:startUpdateDownload",
    "app:cancelUpdateDownload", "app:exportDiagnosticLogs", "app:getDiagnosticCapabilities", "connections:start",
    "connections:stop", "connections:getSnapshot", "connections:close", "connections:closeAll",
    "connections:closeMany", "app:getProcessIcon", "process:listRunningApps", "app:openConnectionsWindow",
    "app:openInspectorWindow", "app:getInspectorTargetTab", "checker:getConfig", "checker:trace", "checker:probe",
    "checker:proxyChainLatency", "checker:lookupIp", "checker:lookupIpv6", "checker:checkMediaUnlock",
    "nodeLatency:test"};

// Members are destroyed in reverse order, so the application goes before the shell and tray it was
// given, and the shell before the temporary home its path came from. Keep the declaration order.
struct RouterFixture {
    TempDir home;
    RecordingShell shell{home.path()};
    NoTray tray;
    Application application{shell, tray, {.log_to_stderr = true}};

    // The router is passed in so that a test decides which arms are attached; the application only
    // supplies the App and its executor.
    Result<json> route(const Router& router, const std::string& channel, json payload = nullptr) {
        return application.app().executor().block_on(
            router.handle_invoke(application.app(), "main", IpcInvokeRequest{channel, std::move(payload)}));
    }
};

// An arm that answers which channel's arm ran and the payload it saw.
ChannelHandler echo_arm(std::string name) {
    // The coroutine reads `name` through the lambda object and `payload` by reference, so the
    // stored handler and the request must both outlive the task.
    return [name](App&, const std::string&, const json& payload) -> Task<Result<json>> {
        co_return json{{"arm", name}, {"payload", payload}};
    };
}

void expect_unknown(const Result<json>& r, const std::string& channel, const json& payload) {
    // A fatal failure leaves only this helper; the calling test goes on with its next channel.
    ASSERT_FALSE(r) << channel;
    EXPECT_EQ(r.error().code, "UNKNOWN_IPC_CHANNEL");
    EXPECT_EQ(r.error().message, "The requested IPC channel is not implemented");
    // The details echo the channel and payload exactly as sent, a null payload included.
    EXPECT_EQ(r.error().details, (json{{"channel", channel}, {"payload", payload}}));
}

}  // namespace

TEST(ChannelTable, HoldsExactlyThePagesChannelsWithinNameBounds) {
    std::vector<std::string> names;
    for (const auto& e : kChannelTable) {
        names.emplace_back(e.name);
        // Both bounds are reached by table entries: "vpn:stop" has 8 characters and
        // "app:markClientAnnouncementShown" has 31. A new channel outside them needs the bounds
        // here changed as well.
        EXPECT_GE(e.name.size(), 8u) << e.name;
        EXPECT_LE(e.name.size(), 31u) << e.name;
    }
    // Comparing vectors also fixes the order, so a new entry must take the same position in both
    // lists.
    EXPECT_EQ(names, kExpectedChannels);
    // A set drops repeats, so the sizes agree only when no name occurs twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const auto& e : kChannelTable) {
        if (!e.alias_of.empty()) {
            EXPECT_EQ(e.name, "settings:openCustomRulesFile");
        }
    }
}

TEST(ChannelTable, EveryChannelRoutesOnceItsArmExists) {
    RouterFixture f;
    Router router;
    // Being in the table is not enough: until an arm is attached, a listed channel gets the same
    // answer as an unlisted one.
    for (const auto& name : kExpectedChannels) expect_unknown(f.route(router, name, json{{"k", 1}}), name, json{{"k", 1}});

    for (const auto& e : kChannelTable) {
        // Aliases are skipped because add refuses them; they become reachable through their
        // target's arm.
        if (e.alias_of.empty()) {
            EXPECT_TRUE(router.add(e.name, echo_arm(std::string(e.name)))) << e.name;
        }
    }
    for (const auto& name : kExpectedChannels) {
        auto r = f.route(router, name, json::array({1}));
        ASSERT_TRUE(r) << name << ": " << r.error().code;
        EXPECT_EQ((*r)["payload"], json::array({1}));
        EXPECT_TRUE(router.has(name));
    }
    // The alias runs the arm of its target.
    EXPECT_EQ((*f.route(router, "settings:openCustomRulesFile"))["arm"], "app:editCustomRuleFile");
}

TEST(ChannelTable, NamesOutsideTheTableAreUnknownByteForByte) {
    RouterFixture f;
    Router router;
    // With every arm attached, an unknown answer below can come only from the name itself.
    for (const auto& e : kChannelTable)
        if (e.alias_of.empty()) router.add(e.name, echo_arm(std::string(e.name)));

    // Near misses of "vpn:start" differ by case, by a blank at either end, by length (9 + 40 = 49
    // characters) or by a trailing zero byte. The explicit length of 10 keeps that byte, which a
    // comparison of C strings would overlook.
    const std::pair<std::string, json> cases[] = {
        {"vpn:setError", json{{"detail", "x"}}},
        {"checker:getBaiduTime", nullptr},
        {"Vpn:start", json{{"profileId", "p"}}},
        {" vpn:start", nullptr},
        {"vpn:start ", nullptr},
        {"", nullptr},
        {"vpn:start" + std::string(40, 'x'), nullptr},
        {std::string("vpn:start\0", 10), nullptr},
        {"vpn:onStatus", nullptr},
        {"settings:onChange", 5},
        {"selection:onChange", "text"},
        {"connections:onSnapshot", nullptr},
        {"singboxDownload:onStatus", nullptr},
        {"window:onMaximizeChange", nullptr},
    };
    for (const auto& [channel, payload] : cases) expect_unknown(f.route(router, channel, payload), channel, payload);
}

TEST(ChannelTable, ArmsAreOnlyAttachedToTableChannels) {
    Router router;
    EXPECT_FALSE(router.add("vpn:setError", echo_arm("x")));
    // An alias cannot take an arm of its own; has reports it only once its target has one, as the
    // last two checks show.
    EXPECT_FALSE(router.add("settings:openCustomRulesFile", echo_arm("x")));
    EXPECT_FALSE(router.has("vpn:setError"));
    EXPECT_FALSE(router.has("settings:openCustomRulesFile"));
    EXPECT_TRUE(router.add("app:editCustomRuleFile", echo_arm("edit")));
    EXPECT_TRUE(router.has("settings:openCustomRulesFile"));
}

TEST(ChannelTable, EveryRegisteredArmBelongsToATableChannel) {
    // Capturing starts before the registration, because a refused arm is looked for only in the
    // log.
    LogCapture log;
    Router router;
    register_all_channels(router);
    EXPECT_EQ(log.count("[ipc] refused to attach an arm"), 0u) << "an arm was registered under a name outside the table";
}

// A page that sends "connections:stop" and "connections:start" without waiting
// for the answers: whichever order the worker threads run them in, the start
// delivered last leaves the monitor running, and a final stop ends it.
TEST(PageCalls, MonitorCallsFollowTheOrderTheShellDeliveredThem) {
    RouterFixture f;
    auto deliver = [&](const std::string& channel) {
        // Shared ownership keeps the promise alive until the callback has run, which may be after
        // this lambda returned its future.
        auto answered = std::make_shared<std::promise<void>>();
        json request = {{"channel", channel}};
        if (channel == "connections:start") request["payload"] = {{"intervalMs", 500}};
        f.application.ipc_invoke(json{{"request", request}}.dump(), "connections_inspector",
                                 [answered](bool, std::string) { answered->set_value(); });
        return answered->get_future();
    };
    auto& state = f.application.app().state();
    // The order in which the workers run the calls varies, so a single round could pass by luck.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::future<void>> answers;
        answers.push_back(deliver("connections:start"));
        answers.push_back(deliver("connections:stop"));
        answers.push_back(deliver("connections:start"));
        // The flag is final only once all three calls have answered. Should the stop run after the
        // second start, it must not undo it.
        for (auto& a : answers) a.wait();
        ASSERT_TRUE(state.connections_monitor_running.load()) << "round " << round;
        // Waiting here also gives the next round a stopped monitor to begin with.
        deliver("connections:stop").wait();
        ASSERT_FALSE(state.connections_monitor_running.load()) << "round " << round;
    }
}
