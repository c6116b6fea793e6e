// "settings:set" and the custom-rules reset in process, with the real engine
// restart, selector switch, WARP registration and rule-set refresh behind it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "app/autostart.hpp"
#include "support/vpn_control_access.hpp"
#include "commands/settings_commands.hpp"
#include "singbox/resources.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/selectors.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "warp/warp_account.hpp"

using namespace ravu2;
using namespace ravu2::commands;
using ravu2::test::free_tcp_port;
using ravu2::test::LogCapture;
using ravu2::test::ScopedEnv;
using ravu2::test::TestHttpServer;
using ravu2::test::read_file;
using ravu2::test::TempDir;
using ravu2::test::TestApp;
using ravu2::test::write_file;
namespace fs = std::filesystem;

namespace {

// With the engine marked connected and nobody signed in, the two engine-side
// steps show in the log: a restart is the runtime's restart (whose start then
// fails for want of a login), a selector switch stops at the missing login.
constexpr const char* kRestart = "[vpn] operation=restart profile=default";
constexpr const char* kSelectorSwitch = "[sing-box] Skip selector switch after selection:set: no login cache";
constexpr const char* kSettingsSwitch = "[sing-box] Skip selector switch after settings:set: no login cache";

struct SettingsSet : ::testing::Test {
    TestApp t;
    Result<json> set(const json& payload) { return t.run(settings_set(t.app, payload)); }
    std::size_t change_events() { return t.shell.events("settings:onChange").size(); }
};

}  // namespace

TEST_F(SettingsSet, ConnectedEngineRestartsForEngineFieldsInTableOrder) {
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    LogCapture log;
    auto r = set(json{{"mixedPort", 20809}, {"allowLan", true}});
    EXPECT_EQ(log.count(R"([vpn] Restarting VPN runtime trigger=settings:set changedFields=["allowLan", "mixedPort"])"), 1u);
    EXPECT_EQ(log.count(kRestart), 1u);
    EXPECT_EQ(log.count(kSettingsSwitch), 0u);
    // The restart's start fails (nobody is signed in): saved, but reported.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SETTINGS_RUNTIME_RESTART_FAILED");
    EXPECT_EQ(r.error().message, "Settings saved, but VPN restart failed");
    EXPECT_EQ(*r.error().details, json({{"reason", "Please login again to continue"}, {"stage", "start"}}));
    EXPECT_EQ(store::load_settings(t.app)->mixed_port, 20809);
    EXPECT_FALSE(t.state.vpn.permit_held());

    EXPECT_EQ(change_events(), 0u);

    // A field the engine does not depend on switches selectors instead.
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    const int refreshes = t.tray.refreshes();
    ASSERT_TRUE(set(json{{"language", "ru-RU"}}));
    EXPECT_EQ(log.count(kRestart), 1u);
    EXPECT_EQ(log.count(kSettingsSwitch), 1u);
    EXPECT_EQ(t.tray.refreshes(), refreshes + 1);
    EXPECT_EQ(change_events(), 1u);
}

TEST_F(SettingsSet, DisconnectedOrUnchanged) {
    LogCapture log;
    ASSERT_TRUE(set(json{{"mixedPort", 20809}}));
    EXPECT_EQ(log.count(kRestart), 0u);
    ASSERT_TRUE(set(json{{"mixedPort", 20809}}));
    EXPECT_EQ(t.tray.refreshes(), 2);
    EXPECT_EQ(change_events(), 2u);
    // Connected, but nothing changed: neither a restart nor a selector switch.
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    ASSERT_TRUE(set(json{{"mixedPort", 20809}}));
    EXPECT_EQ(log.count(kRestart), 0u);
    EXPECT_EQ(log.count(kSettingsSwitch), 0u) << "nothing changed";
}

// The settings that move a selector restart the engine; any other saved setting (the language,
// the theme) re-applies the selectors, which closes the open connections only
// where the engine stands elsewhere, or cannot say where it stands. A local server plays the
// engine's control API and records what it is asked.
TEST_F(SettingsSet, ASettingThatMovesNoSelectorKeepsTheOpenConnections) {
    json node = {{"id", "n1"}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1080}, {"name", "n1"}};
    ASSERT_TRUE(store::persist_login_state(t.app, "user@example.test", "secret",
                                           json{{"packages", json::array({{{"sid", 1}, {"node", json::array({node})}}})}}));
    enum class Engine { OnTheTargets, Elsewhere, Silent, RefusesTheSwitch };
    std::mutex m;
    std::vector<std::string> asked;  // "METHOD path"
    Engine engine = Engine::OnTheTargets;
    TestHttpServer control(false);
    control.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        asked.push_back(req.method + " " + req.path);
        if (req.method == "GET" && req.path == "/proxies") {
            json proxies = json::object();
            for (const auto& [selector, target] : runtime::resolve_runtime_selector_targets(
                     *store::load_login_cache_raw(t.app).value(), *runtime::load_control_settings(t.app),
                     *runtime::load_control_selection(t.app), false))
                proxies[selector] = {{"type", "Selector"}, {"now", target}};
            if (engine == Engine::Elsewhere || engine == Engine::RefusesTheSwitch) proxies["selectorMain"]["now"] = "direct";
            res.status = engine == Engine::Silent ? 503 : 200;
            res.set_content(json{{"proxies", proxies}}.dump(), "application/json");
        } else {
            res.status = engine == Engine::RefusesTheSwitch ? 500 : 204;
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    control.start();
    ScopedEnv endpoint("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(control.port()));
    VpnControlTestAccess::set_runtime_connected(t.state, true);

    const std::vector<std::string> read = {"GET /proxies"};
    const std::vector<std::string> switched = {"PUT /proxies/selectorMain", "PUT /proxies/selectorOther",
                                               "PUT /proxies/selectorAD", "PUT /proxies/selectorPrivacy",
                                               "DELETE /connections"};
    auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string what;
        json patch;
        Engine engine;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {"engine on the targets", {{"language", "ru-RU"}}, Engine::OnTheTargets, read},
        {"engine elsewhere", {{"language", "zh-CN"}}, Engine::Elsewhere, then(read, switched)},
        {"engine cannot say", {{"theme", "dark"}}, Engine::Silent, then(read, switched)},
        // A switch the engine refuses is not tried a second time.
        {"engine refuses the switch", {{"language", "en-US"}}, Engine::RefusesTheSwitch, then(read, {"PUT /proxies/selectorMain"})},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(m);
            asked.clear();
            engine = c.engine;
        }
        ASSERT_TRUE(set(c.patch)) << c.what;
        std::lock_guard lock(m);
        EXPECT_EQ(asked, c.asked) << c.what;
    }
}

TEST_F(SettingsSet, FeatureLogLines) {
    LogCapture log;
    ASSERT_TRUE(set(json{{"diagnosticDebugEnabled", true}, {"proxyChainMode", "none"}, {"tlsFragmentEnabled", true}}));
    EXPECT_EQ(log.count("[diagnostic] sing-box debug logging enabled=true trigger=settings:set"), 1u);
    EXPECT_EQ(log.count("event=tls.fragment.setting enabled=true trigger=settings:set"), 1u);
    EXPECT_EQ(log.count("event=proxy_chain.setting"), 0u);
}

TEST_F(SettingsSet, BrokenActiveRuntimeSlot) {
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    VpnControlTestAccess::connection(t.state).poison();
    auto r = set(json{{"allowLan", true}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SETTINGS_RUNTIME_RESTART_FAILED");
    EXPECT_EQ(r.error().message, "Settings saved, but VPN restart failed");
    EXPECT_EQ((*r.error().details)["reason"], "Failed to access active VPN runtime state");
    EXPECT_TRUE(store::load_settings(t.app)->allow_lan) << "saved before the restart";
    EXPECT_EQ(change_events(), 0u);
}

TEST_F(SettingsSet, DnsAddressesTheEngineRefusesAreNotSaved) {
    ASSERT_TRUE(set(json{{"customProxyDns", "1.1.1.1"}, {"customDirectDns", "223.5.5.5"}}));
    for (const char* key : {"customProxyDns", "customDirectDns"})
        for (const char* bad : {"999.1.1.1", "300.0.0.1", "1.1.1", "-bad-.com", "https://1.1.1.1/dns query"}) {
            auto r = set(json{{key, bad}, {"language", "ru-RU"}});
            ASSERT_FALSE(r) << key << " " << bad;
            EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
            EXPECT_EQ(r.error().message.rfind(std::string(key) + " is not a usable DNS address: ", 0), 0u) << r.error().message;
            EXPECT_EQ(*r.error().details, json({{"field", key}, {"value", bad}}));
        }
    auto kept = store::load_settings(t.app);
    EXPECT_EQ(kept->custom_proxy_dns, "1.1.1.1");
    EXPECT_EQ(kept->custom_direct_dns, "223.5.5.5");
    EXPECT_EQ(kept->language, "") << "a refused patch saves none of its keys";
    EXPECT_EQ(change_events(), 1u);

    // Empty means the template's own server; a value stored by an earlier version, sent back
    // unchanged beside another edit, does not block that edit.
    ASSERT_TRUE(set(json{{"customProxyDns", ""}}));
    auto stored = *store::load_settings(t.app);
    stored.custom_direct_dns = "999.1.1.1";
    ASSERT_TRUE(store::save_settings(t.app, stored));
    auto r = set(json{{"customDirectDns", "999.1.1.1"}, {"allowLan", true}});
    ASSERT_TRUE(r) << to_debug_string(r.error());
    EXPECT_EQ((*r)["customProxyDns"], "");
    EXPECT_EQ((*r)["allowLan"], true);
}

TEST_F(SettingsSet, ProxyChainPreconditions) {
    auto r = set(json{{"proxyChainMode", "custom"}, {"proxyChainCustomServer", "   "}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(r.error().message, "A custom proxy chain requires a landing proxy server address");
    EXPECT_FALSE(r.error().details);
    EXPECT_EQ(store::load_settings(t.app)->proxy_chain_mode, "none");

    // The WARP registration host does not answer: the account is not there, nothing is saved.
    warp::warp_settings().api_base = "http://127.0.0.1:" + std::to_string(free_tcp_port());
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
// user's own rule files, then refreshes the remote rule sets.
TEST_F(SettingsSet, CustomRulesOffKeepsTheUsersRuleFiles) {
    TestHttpServer rule_host(false);
    std::atomic<int> downloads{0};
    rule_host.server().Get("/geosite-remote.srs", [&](const httplib::Request&, httplib::Response& res) {
        ++downloads;
        res.set_content("remote set", "application/octet-stream");
    });
    rule_host.start();
    singbox::resource_settings().ruleset_start_delay = std::chrono::milliseconds(0);
    auto version = singbox::resource_root_path(t.app);
    ASSERT_TRUE(version);
    json remote = {{"type", "remote"}, {"tag", "geosite-remote"}, {"url", rule_host.base_url() + "/geosite-remote.srs"}};
    json route = {{"rule_set", json::array({remote})}};
    write_file(*version / "templatejsons" / "other.json", json{{"route", route}}.dump());

    fs::path shipped = t.home.path() / "resources/sing-box/rules";
    write_file(shipped / "block.txt", "shipped block");
    write_file(shipped / "proxy.txt", "shipped proxy");
    write_file(shipped / "direct.txt", "shipped direct");
    write_file(shipped / "geosite-ads.srs", "shipped set");
    fs::path user = t.data() / "sing-box/rules";
    write_file(user / "block.txt", "my blocked sites");
    write_file(user / "geosite-ads.srs", "old set");

    ASSERT_TRUE(set(json{{"customRulesEnabled", true}}));
    LogCapture log;
    ASSERT_TRUE(set(json{{"customRulesEnabled", false}}));
    EXPECT_EQ(log.count("[rules] Custom rules disabled. Resetting default rulesets..."), 1u);
    ASSERT_TRUE(log.wait_for("[ruleset] Rule set geosite-remote.srs successfully updated"));
    EXPECT_EQ(read_file(user / "geosite-remote.srs"), "remote set");
    EXPECT_EQ(downloads.load(), 1) << "switching custom rules on refreshes nothing";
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
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    LogCapture log;
    std::vector<std::size_t> switches_seen_by_tray;
    t.tray.on_refresh([&](App&) -> Status {
        switches_seen_by_tray.push_back(log.count(kSelectorSwitch));
        return {};
    });
    auto r = t.run(selection_set(t.app, json{{"nodeId", " n1 "}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["nodeId"], "n1");
    auto events = t.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "selection:onChange");
    EXPECT_EQ(events[0].payload["selection"], *r);
    // The tray is refreshed first, the selectors are switched after it.
    EXPECT_EQ(switches_seen_by_tray, std::vector<std::size_t>{0});
    EXPECT_EQ(log.count(kSelectorSwitch), 1u);

    // The same selection again: saved, but nothing announced or switched.
    ASSERT_TRUE(t.run(selection_set(t.app, json{{"nodeId", "n1"}})));
    EXPECT_EQ(t.shell.events().size(), 1u);
    EXPECT_EQ(log.count(kSelectorSwitch), 1u);

    // Signed in, but the engine's control API does not answer: the switch
    // fails, the selection stays saved and the failure is logged.
    json node = {{"id", "n2"}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1080}, {"name", "n2"}};
    json login = {{"packages", json::array({{{"sid", 1}, {"node", json::array({node})}}})}};
    ASSERT_TRUE(store::persist_login_state(t.app, "user@example.test", "secret", login));
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(free_tcp_port())).c_str(), 1);
    r = t.run(selection_set(t.app, json{{"nodeId", "n2"}}));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["nodeId"], "n2");
    EXPECT_EQ(log.count("[sing-box] Failed to apply runtime selection switch after selection:set"), 1u);
    EXPECT_EQ(store::load_selection(t.app)->node_id, "n2");
}
