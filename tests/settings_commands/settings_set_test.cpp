// "settings:set" and the custom-rules reset in process, with the engine-side
// hooks recorded (the engine restart and selector switch belong to other parts).
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/autostart.hpp"
#include "commands/settings_commands.hpp"
#include "store/settings_store.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::commands;
using ravu2::test::LogCapture;
using ravu2::test::read_file;
using ravu2::test::TempDir;
using ravu2::test::TestApp;
using ravu2::test::write_file;
namespace fs = std::filesystem;

namespace {

struct SettingsSet : ::testing::Test {
    TestApp t;
    std::vector<std::vector<std::string>> restarts;
    int selector_switches = 0;
    int ruleset_updates = 0;

    void SetUp() override {
        t.app.hooks().restart_after_settings_change = [this](App&, std::vector<std::string> changed) -> Task<Status> {
            restarts.push_back(changed);
            co_return Status{};
        };
        t.app.hooks().apply_selection_to_engine = [this](App&) -> Task<Status> {
            ++selector_switches;
            co_return Status{};
        };
        t.app.hooks().trigger_ruleset_update = [this](App&) { ++ruleset_updates; };
    }
    Result<json> set(const json& payload) { return t.run(settings_set(t.app, payload)); }
    std::size_t change_events() { return t.shell.events("settings:onChange").size(); }
};

}  // namespace

TEST_F(SettingsSet, ConnectedEngineRestartsForEngineFieldsInTableOrder) {
    t.state.runtime_connected = true;
    LogCapture log;
    auto r = set(json{{"mixedPort", 20809}, {"allowLan", true}});
    ASSERT_TRUE(r) << to_debug_string(r.error());
    ASSERT_EQ(restarts.size(), 1u);
    EXPECT_EQ(restarts[0], (std::vector<std::string>{"allowLan", "mixedPort"}));
    EXPECT_EQ(log.count(R"([vpn] Restarting VPN runtime trigger=settings:set changedFields=["allowLan", "mixedPort"])"), 1u);
    EXPECT_EQ(selector_switches, 0);
    EXPECT_EQ(t.tray.refreshes(), 1);
    EXPECT_EQ(change_events(), 1u);

    // A field the engine does not depend on switches selectors instead.
    ASSERT_TRUE(set(json{{"language", "ru-RU"}}));
    EXPECT_EQ(restarts.size(), 1u);
    EXPECT_EQ(selector_switches, 1);
}

TEST_F(SettingsSet, DisconnectedOrUnchanged) {
    ASSERT_TRUE(set(json{{"mixedPort", 20809}}));
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(selector_switches, 1);
    ASSERT_TRUE(set(json{{"mixedPort", 20809}}));
    EXPECT_EQ(selector_switches, 1) << "nothing changed";
    EXPECT_EQ(t.tray.refreshes(), 2);
    EXPECT_EQ(change_events(), 2u);
}

TEST_F(SettingsSet, FeatureLogLines) {
    LogCapture log;
    ASSERT_TRUE(set(json{{"diagnosticDebugEnabled", true}, {"proxyChainMode", "none"}, {"tlsFragmentEnabled", true}}));
    EXPECT_EQ(log.count("[diagnostic] sing-box debug logging enabled=true trigger=settings:set"), 1u);
    EXPECT_EQ(log.count("event=tls.fragment.setting enabled=true trigger=settings:set"), 1u);
    EXPECT_EQ(log.count("event=proxy_chain.setting"), 0u);
}

TEST_F(SettingsSet, BrokenActiveRuntimeSlot) {
    t.state.runtime_connected = true;
    t.state.active_runtime.poison();
    auto r = set(json{{"allowLan", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SETTINGS_RUNTIME_RESTART_FAILED");
    EXPECT_EQ(r.error().message, "Settings saved, but VPN restart failed");
    EXPECT_EQ((*r.error().details)["reason"], "Failed to access active VPN runtime state");
    EXPECT_TRUE(store::load_settings(t.app)->allow_lan) << "saved before the restart";
    EXPECT_EQ(change_events(), 0u);
}

TEST_F(SettingsSet, ProxyChainPreconditions) {
    auto r = set(json{{"proxyChainMode", "custom"}, {"proxyChainCustomServer", "   "}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().message, "A custom proxy chain requires a landing proxy server address");
    EXPECT_FALSE(r.error().details);
    EXPECT_EQ(store::load_settings(t.app)->proxy_chain_mode, "none");

    t.app.hooks().ensure_warp_account = [](App&) -> Task<Status> {
        co_return std::unexpected(app_error("WARP_REGISTER_FAILED", "no network"));
    };
    r = set(json{{"proxyChainMode", "warp"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "WARP_REGISTER_FAILED");
    EXPECT_EQ(store::load_settings(t.app)->proxy_chain_mode, "none");
}

TEST_F(SettingsSet, AutostartFollowsAndIsRolledBackWhenTheSaveFails) {
    auto facility = std::make_shared<LoginAutostart>("RAVU2", "/usr/bin/ravu2", t.home.path() / "autostart");
    t.app.set_autostart(facility);
    const fs::path entry = *facility->entry_path();

    auto r = set(json{{"launchOnStartup", true}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["launchOnStartup"], true);
    EXPECT_TRUE(fs::exists(entry));
    ASSERT_TRUE(set(json{{"launchOnStartup", false}}));
    EXPECT_FALSE(fs::exists(entry));

    // A value that cannot be written (not UTF-8) makes the save fail after the
    // entry was created; the entry is removed again and the save error is the reply.
    r = set(json{{"launchOnStartup", true}, {"proxyChainCustomPassword", std::string("\xff")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "APP_STORE_WRITE_FAILED");
    EXPECT_EQ(r.error().message, "Failed to encode store value");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(store::load_settings(t.app)->launch_on_startup);
}

// Switching custom rules off restores the shipped rule sets but keeps the
// user's own rule files.
TEST_F(SettingsSet, CustomRulesOffKeepsTheUsersRuleFiles) {
    fs::path shipped = t.home.path() / "resources/sing-box/rules";
    write_file(shipped / "block.txt", "shipped block");
    write_file(shipped / "proxy.txt", "shipped proxy");
    write_file(shipped / "direct.txt", "shipped direct");
    write_file(shipped / "geosite-ads.srs", "shipped set");
    fs::path user = t.data() / "sing-box/rules";
    write_file(user / "block.txt", "my blocked sites");
    write_file(user / "geosite-ads.srs", "old set");

    ASSERT_TRUE(set(json{{"customRulesEnabled", true}}));
    EXPECT_EQ(ruleset_updates, 0);
    LogCapture log;
    ASSERT_TRUE(set(json{{"customRulesEnabled", false}}));
    EXPECT_EQ(log.count("[rules] Custom rules disabled. Resetting default rulesets..."), 1u);
    EXPECT_EQ(ruleset_updates, 1);
    EXPECT_EQ(read_file(user / "block.txt"), "my blocked sites");
    EXPECT_EQ(read_file(user / "proxy.txt"), "shipped proxy");
    EXPECT_EQ(read_file(user / "direct.txt"), "shipped direct");
    EXPECT_EQ(read_file(user / "geosite-ads.srs"), "shipped set");
}

TEST(CustomRulesReset, WithoutADataFolderNothingIsWritten) {
    TempDir dir;
    write_file(dir / "resources/sing-box/rules/proxy.txt", "shipped");
    fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    LogCapture log;
    reset_default_rulesets(dir / "resources", std::nullopt);
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(dir / "sing-box"));
    EXPECT_EQ(log.count("default rulesets not reset"), 1u);
}

TEST(SelectionSet, AnnouncesThenRefreshesTrayThenSwitchesOnlyOnChange) {
    TestApp t;
    std::vector<std::string> order;
    t.tray.on_refresh([&](App&) -> Status {
        order.push_back("tray");
        return {};
    });
    t.app.hooks().apply_selection_to_engine = [&](App&) -> Task<Status> {
        order.push_back("selectors");
        co_return std::unexpected(app_error("SINGBOX_CONTROL_UNREACHABLE", "down"));
    };
    LogCapture log;
    auto r = t.run(selection_set(t.app, json{{"nodeId", " n1 "}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["nodeId"], "n1");
    auto events = t.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "selection:onChange");
    EXPECT_EQ(events[0].payload["selection"], *r);
    EXPECT_EQ(order, (std::vector<std::string>{"tray", "selectors"}));
    EXPECT_EQ(log.count("[sing-box] Failed to apply runtime selection switch after selection:set"), 1u);

    // The same selection again: saved, but nothing announced or switched.
    ASSERT_TRUE(t.run(selection_set(t.app, json{{"nodeId", "n1"}})));
    EXPECT_EQ(t.shell.events().size(), 1u);
    EXPECT_EQ(order.size(), 2u);
}
