// Selector synchronisation: the targets for each routing mode and the real
// switch on the engine's selector groups.

#include <gtest/gtest.h>

#include "http/http_client.hpp"

#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "control_api/control_api.hpp"
#include "runtime/selectors.hpp"
#include "vpn_process/controller.hpp"
#include "support/engine_control_peers.hpp"
#include "support/held_tunnel.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"

using namespace ravu2;
using namespace ravu2::test;
using runtime::ControlSelection;
using runtime::ControlSettings;

namespace {

// A node the renderer can build (a SOCKS server on loopback).
json socks_node(const std::string& id) {
    // The selectors need the id, which serves as the tag in the engine. The engine's working node
    // ports come from the ClientEngine options, not from the 1080 given here.
    return {{"id", id}, {"name", "Node " + id}, {"type", "socks"}, {"address", "127.0.0.1"}, {"client_port", 1080}};
}

// Packages are numbered by position from 1: login_with({{"a"}, {"q", "p"}}) gives sid 1 with node
// a and sid 2 with nodes q and p. A product_sid of 2 therefore means the second list.
json login_with(std::vector<std::vector<std::string>> packages) {
    json list = json::array();
    std::int64_t sid = 1;
    for (const auto& ids : packages) {
        json nodes = json::array();
        for (const auto& id : ids) nodes.push_back(socks_node(id));
        list.push_back({{"sid", sid++}, {"uuid", "package-credential"}, {"node", nodes}});
    }
    return json{{"packages", list}};
}

}  // namespace

// The selectors follow the renderer's choice of package and node.
TEST(Selectors, NodeChoice) {
    // The first node has a type the renderer cannot build, so a plain "take the first node" would
    // give x where y is expected.
    json unbuildable = {{"packages", {{{"sid", 1}, {"uuid", "c"}, {"node", {{{"id", "x"}, {"type", "unknown"}}, socks_node("y")}}}}}};
    struct Case {
        std::string name;
        json login;
        ControlSelection selection;
        std::optional<std::string> node;
    };
    // The fallback takes list order, not alphabetical order: z comes first in {z, c, m} and is
    // chosen although c sorts lower. An unknown product falls back in the same way to the first
    // package. With no package or no node there is no tag at all, which is not the same as an
    // empty one.
    const std::vector<Case> cases = {
        {"selected node, trimmed", login_with({{"a", "b"}}), {.node_id = "  b "}, "b"},
        {"unknown node falls back to the first node", login_with({{"z", "c", "m"}}), {.node_id = "x"}, "z"},
        {"product picks the package", login_with({{"a"}, {"q", "p"}}), {.product_sid = 2}, "q"},
        {"unknown product uses the first package", login_with({{"a"}, {"q"}}), {.product_sid = 9}, "a"},
        {"a node the renderer cannot build is not chosen", unbuildable, {.node_id = "x"}, "y"},
        {"no packages", json{{"packages", json::array()}}, {}, std::nullopt},
        {"package without nodes", login_with({{}}), {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::resolve_node_tag_for_runtime(c.login, c.selection), c.node) << c.name;
}

TEST(Selectors, TargetsByModeChainAndSwitches) {
    using P = std::vector<runtime::SelectorTarget>;
    const json login = login_with({{"n1", "n2"}});
    struct Case {
        std::string mode;
        bool chain_rendered;
        bool ad, privacy;
        P expected;
    };
    // An unknown mode gets the same targets as mode.smart. The rendered chain matters only in
    // mode.global, where selectorOther becomes "proxy-chain-out" instead of the node; mode.split
    // and mode.direct keep it on "direct" even with a chain. The ad and privacy switches choose
    // between "block" and "direct" in each mode shown. The vectors are compared in order, so the
    // sequence of the targets counts too.
    const std::vector<Case> cases = {
        {"mode.smart", false, false, false, {{"selectorMain", "auto"}, {"selectorOther", "direct"}, {"selectorAD", "direct"}, {"selectorPrivacy", "direct"}}},
        {"mode.unknown", true, true, false, {{"selectorMain", "auto"}, {"selectorOther", "direct"}, {"selectorAD", "block"}, {"selectorPrivacy", "direct"}}},
        {"mode.direct", true, false, true, {{"selectorMain", "direct"}, {"selectorOther", "direct"}, {"selectorAD", "direct"}, {"selectorPrivacy", "block"}}},
        {"mode.split", true, true, true, {{"selectorMain", "n2"}, {"selectorOther", "direct"}, {"selectorAD", "block"}, {"selectorPrivacy", "block"}}},
        {"mode.global", true, false, false, {{"selectorMain", "n2"}, {"selectorOther", "proxy-chain-out"}, {"selectorAD", "direct"}, {"selectorPrivacy", "direct"}}},
        {"mode.global", false, false, false, {{"selectorMain", "n2"}, {"selectorOther", "n2"}, {"selectorAD", "direct"}, {"selectorPrivacy", "direct"}}},
    };
    for (const auto& c : cases) {
        // The chain setting is "custom" in each row, so the two mode.global rows differ only by
        // chain_rendered: the setting alone does not bring in the chain exit.
        ControlSettings settings{.proxy_chain_mode = "custom", .ad_block_primary_enabled = c.ad, .privacy_protection_enabled = c.privacy};
        // n2 is the second node of the login, so a fallback to the first node would show up as n1.
        ControlSelection selection{.mode_key = c.mode, .node_id = "n2"};
        EXPECT_EQ(runtime::resolve_runtime_selector_targets(login, settings, selection, c.chain_rendered), c.expected)
            << c.mode << " chain=" << c.chain_rendered;
    }
    // The tag counts when it belongs to an entry of "outbounds" or "endpoints". The same text
    // elsewhere, as under "x" in the last line, does not, so a plain text search would be wrong.
    EXPECT_TRUE(runtime::config_has_proxy_chain_exit(R"({"outbounds":[{"type":"socks","tag":"proxy-chain-out"}]})"));
    EXPECT_TRUE(runtime::config_has_proxy_chain_exit(R"({"endpoints":[{"type":"wireguard","tag":"proxy-chain-out"}]})"));
    EXPECT_FALSE(runtime::config_has_proxy_chain_exit(R"({"outbounds":[{"type":"direct","tag":"direct"}],"x":"proxy-chain-out"})"));
}

TEST(Selectors, HelpersOverTheLoginCache) {
    // Both packages hold an "a" once "a " is trimmed. The first one wins, so v stays 1, and the
    // blank id is left out; that leaves the two entries a and b.
    json login = {{"packages", {{{"node", {{{"id", "a"}, {"v", 1}}, {{"id", " "}}}}}, {{"node", {{{"id", "a "}, {"v", 2}}, {{"id", "b"}}}}}}}};
    auto map = runtime::build_node_map(login);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map["a"]["v"], 1);
    // Trimming comes before duplicates are removed, so " b" and "b" become one. The number 3 and
    // the empty string are dropped, and the result is sorted.
    json ids = json::array({" b", "a", "b", 3, ""});
    EXPECT_EQ(runtime::normalize_node_ids(&ids), (std::vector<std::string>{"a", "b"}));
    // A value that is not an array gives an empty list, even if it is a string that would be a
    // valid id.
    json not_array = "a";
    EXPECT_TRUE(runtime::normalize_node_ids(&not_array).empty());
}

// For each routing mode and chain setting the engine's selectors end on the
// targets; a node tag with a space switches too, and a chain setting that
// rendered no chain exit does not break the switch.
TEST(Selectors, SwitchOnTheRealEngine) {
    NodeServer node;
    const std::string secret = control_api::control_api_secret();
    // Both engines live through all the cases, so a case starts on the selectors the one before it
    // left. On without_chain, selectorMain goes from "direct" to "node a", "auto" and back to
    // "node a", so these steps need real switches.
    ClientEngine with_chain({.secret = secret, .nodes = {{"node a", node.port()}, {"node-b", node.port()}}, .chain_exit = true});
    ClientEngine without_chain({.secret = secret, .nodes = {{"node a", node.port()}, {"node-b", node.port()}}});
    struct Case {
        std::string mode;
        std::string chain_setting;
        ClientEngine* engine;
        std::string main, other;
    };
    const std::vector<Case> cases = {
        {"mode.direct", "none", &without_chain, "direct", "direct"},
        {"mode.split", "none", &without_chain, "node a", "direct"},
        {"mode.smart", "none", &without_chain, "auto", "direct"},
        {"mode.global", "none", &without_chain, "node a", "node a"},
        {"mode.global", "custom", &with_chain, "node a", "proxy-chain-out"},
        {"mode.global", "custom", &without_chain, "node a", "node a"},  // chain set, none rendered
        {"mode.split", "warp", &with_chain, "node a", "direct"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " / " + c.chain_setting);
        TestApp app;
        // The cases alternate between two engines, so the control endpoint has to be set again in
        // each round before any request is made.
        c.engine->use_as_control_endpoint();
        ASSERT_TRUE(wait_for_port(c.engine->control_port()));
        // The config text must belong to the engine in use. The two mode.global cases with
        // "custom" differ only in engine and config, yet one expects "proxy-chain-out" and the
        // other "node a".
        app.state.active_config_text.set(c.engine->config_text());
        // "node-b" is listed first, so ending on "node a" shows that the saved selection was
        // followed and not the first-node fallback.
        ASSERT_TRUE(store::persist_login_state(app.app, "user@example.test", "secret", login_with({{"node-b", "node a"}})));
        auto settings = settings::default_settings();
        settings.proxy_chain_mode = c.chain_setting;
        // Ad blocking is switched on and privacy protection keeps its default, which gives the
        // "block" and "direct" expected at the end of each case.
        settings.ad_block_primary_enabled = true;
        ASSERT_TRUE(store::save_settings(app.app, settings));
        UserSelection selection;
        selection.mode_key = c.mode;
        selection.node_id = "node a";
        ASSERT_TRUE(store::save_selection(app.app, selection));
        // Not connected yet: nothing is sent.
        auto skipped = app.run(runtime::switch_selectors_to_saved_choice(app.app, *app.state.http_client, "test"));
        ASSERT_TRUE(skipped.has_value());
        // A skipped switch is a success holding false, not an error, so callers have to look at
        // the value as well.
        EXPECT_FALSE(*skipped);
        // Login, settings and selection were already saved for the skipped call, so the status is
        // all that changes between the two calls.
        vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
        auto switched = app.run(runtime::switch_selectors_to_saved_choice(app.app, *app.state.http_client, "test"));
        ASSERT_TRUE(switched.has_value()) << to_debug_string(switched.error());
        EXPECT_TRUE(*switched);
        EXPECT_EQ(c.engine->selector_now("selectorMain"), c.main);
        EXPECT_EQ(c.engine->selector_now("selectorOther"), c.other);
        EXPECT_EQ(c.engine->selector_now("selectorAD"), "block");
        EXPECT_EQ(c.engine->selector_now("selectorPrivacy"), "direct");
    }
}

TEST(Selectors, EngineRefusalStopsTheSwitch) {
    TestApp app;
    ClientEngine engine({.secret = control_api::control_api_secret()});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port()));
    // select_outbound is called directly and the status was never set to Connected, so it sends
    // the request without the check that makes the whole switch skip.
    auto r = app.run(control_api::select_outbound(app.app, *app.state.http_client, "selectorMain", "no such node"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "SINGBOX_SELECTOR_RESPONSE_ERROR");
    EXPECT_EQ(r.error().message, "sing-box selector update failed");
    // The details name the selector and the outbound that was refused, along with the HTTP status,
    // which is checked only as an error code of 400 or more.
    EXPECT_EQ((*r.error().details)["selectorTag"], "selectorMain");
    EXPECT_EQ((*r.error().details)["outboundTag"], "no such node");
    EXPECT_GE((*r.error().details)["status"].get<int>(), 400);
    // The refused update leaves the selector on "auto", where it stood before.
    EXPECT_EQ(engine.selector_now("selectorMain"), "auto");
    // No login cache: skipped with a warning.
    LogCapture logs;
    // The status must be Connected here, or the switch would be skipped for that reason and the
    // missing login would not be reached.
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    // The last argument is the reason for the switch; it appears in the log line as "after
    // tray:node".
    auto skipped = app.run(runtime::switch_selectors_to_saved_choice(app.app, *app.state.http_client, "tray:node"));
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(logs.lines_containing("[sing-box] Skip selector switch after tray:node: no login cache").size(), 1u);
}

// Every switch closes the open connections so they reconnect on the new
// choice; the synchronisation after a start does so only when the engine
// stands elsewhere, so connections opened right after "connected" survive it.
TEST(Selectors, OpenConnectionsAreClosedOnlyWhenTheSwitchChangesSomething) {
    const std::string secret = control_api::control_api_secret();
    const SilentListener quiet;  // the tunnels' far side, which never answers
    ASSERT_GT(quiet.port(), 0);
    const int target_port = quiet.port();

    NodeServer node;
    ClientEngine engine({.secret = secret, .nodes = {{"node a", node.port()}}, .direct_ports = {target_port}});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port()));
    struct Case {
        std::string what;
        bool only_where_elsewhere;  // the start's sync; otherwise a user's switch
        std::string mode;  // mode.smart: the engine's defaults; mode.split moves selectorMain to "node a"
        bool closed;
    };
    // The order matters because the cases share one engine. The first two need selectorMain on
    // "auto", and the last one moves it to "node a". If mode.split came earlier, the start's sync
    // for mode.smart would find the engine elsewhere and close the tunnel it is expected to keep.
    const std::vector<Case> cases = {
        {"a user's switch to where the engine stands", false, "mode.smart", true},
        {"the start's sync, engine on the targets", true, "mode.smart", false},
        {"the start's sync, engine elsewhere", true, "mode.split", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestApp app;
        app.state.active_config_text.set(engine.config_text());
        ASSERT_TRUE(store::persist_login_state(app.app, "user@example.test", "secret", login_with({{"node a"}})));
        UserSelection selection;
        selection.mode_key = c.mode;
        selection.node_id = "node a";
        ASSERT_TRUE(store::save_selection(app.app, selection));
        vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);

        HeldTunnel tunnel(engine.mixed_port(), target_port);
        // The engine must list the tunnel before the switch runs. Without this wait, a tunnel not
        // yet listed would look the same as one that was closed.
        ASSERT_TRUE(wait_until([&] { return engine_tracks(engine.control_port(), secret, tunnel); }, std::chrono::seconds(10)));
        auto r = c.only_where_elsewhere
                     ? app.run(runtime::move_selectors_standing_elsewhere(app.app, *app.state.http_client, "test"))
                     : app.run(runtime::switch_selectors_to_saved_choice(app.app, *app.state.http_client, "test"));
        ASSERT_TRUE(r.has_value()) << to_debug_string(r.error());
        // True does not mean that something moved: the sync that finds the engine already on its
        // targets returns it as well.
        EXPECT_TRUE(*r);
        EXPECT_EQ(engine.selector_now("selectorMain"), c.mode == "mode.split" ? "node a" : "auto");
        // Closing gets up to ten seconds to show in the engine's list, while survival is checked
        // once, right after the call has returned.
        if (c.closed)
            EXPECT_TRUE(wait_until([&] { return !engine_tracks(engine.control_port(), secret, tunnel); }, std::chrono::seconds(10)));
        else
            EXPECT_TRUE(engine_tracks(engine.control_port(), secret, tunnel));
    }
}
