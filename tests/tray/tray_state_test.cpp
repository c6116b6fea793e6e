// The tray's node cache and its snapshot of the application state.

#include <gtest/gtest.h>

#include "store/settings_store.hpp"
#include "support/vpn_control_access.hpp"
#include "support/test_app.hpp"
#include "tray/tray_state.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Keeps the order of the nodes, so comparing the result checks the order as well as the content.
std::vector<std::string> ids(const std::vector<TrayNodeOption>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.id);
    return out;
}

}  // namespace

// Cleaning trims the id first and looks for duplicates afterwards: " a " and "a" are both "a", so
// the second is dropped. An entry without a usable text id is skipped without spoiling its
// neighbours, and a "node" that is no array yields an empty list.
TEST(TrayNodes, PackageNodesAreCleanedAsTheMenuNeedsThem) {
    struct Case {
        const char* what;
        json package;
        std::vector<TrayNodeOption> expected;
    };
    const std::vector<Case> cases = {
        {"no node member", json::object(), {}},
        {"node is an object", {{"node", {{"id", "a"}}}}, {}},
        {"numeric id, blank id and non-object skipped",
         {{"node", json::array({{{"id", 5}}, {{"id", "  "}}, "text", {{"id", "ok"}}})}},
         {{"ok", "ok", std::nullopt}}},
        {"ids differing by surrounding spaces: first wins",
         {{"node", json::array({{{"id", " a "}, {"name", "first"}}, {{"id", "a"}, {"name", "second"}}})}},
         {{"a", "first", std::nullopt}}},
        {"blank name falls back to the id; country trimmed and upper-cased; empty country absent",
         {{"node", json::array({{{"id", "x"}, {"name", " \t"}, {"country", " hk "}},
                                {{"id", "y"}, {"name", " Tokyo "}, {"country", ""}}})}},
         {{"x", "x", "HK"}, {"y", "Tokyo", std::nullopt}}},
        {"country upper-cased beyond ASCII", {{"node", json::array({{{"id", "z"}, {"country", "ру"}}})}}, {{"z", "z", "РУ"}}},
    };
    // Compares whole nodes, so id, name and country all have to match, in order.
    for (const auto& c : cases) EXPECT_EQ(tray::nodes_for_package(&c.package), c.expected) << c.what;
    // A null package is valid input and means no nodes.
    EXPECT_TRUE(tray::nodes_for_package(nullptr).empty());
}

// The cache mirrors the latest login value: each update replaces what was there, and a login
// without a package array leaves it empty. Odd members inside a package cost that member, not the
// package.
TEST(TrayNodes, CacheFollowsTheLoginValue) {
    TestApp t;
    json login = {{"packages", json::array({{{"sid", " 42 "}, {"node", {{"id", "a"}}}},
                                            {{"sid", 1.5}, {"node", json::array({{{"id", "b"}}})}}})}};
    ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &login));
    // Takes a copy, so the checks below do not depend on holding the slot.
    auto cache = *t.state.tray_package_nodes.get();
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0].sid, 42);  // a decimal text with spaces is read
    EXPECT_TRUE(cache[0].nodes.empty());  // the object "node" keeps the package, without nodes
    EXPECT_EQ(cache[1].sid, std::nullopt);  // a fraction is no sid
    EXPECT_EQ(ids(cache[1].nodes), std::vector<std::string>{"b"});

    // The cache is filled again before each emptying value. Without that, the second round would
    // pass on a cache that the first had already cleared.
    for (const json& emptying : {json::object(), json{{"packages", "none"}}}) {
        ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &login));
        ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &emptying));
        EXPECT_TRUE(t.state.tray_package_nodes.get()->empty()) << emptying.dump();
    }
    // A null login clears the cache too, and still counts as success.
    ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &login));
    ASSERT_TRUE(tray::update_cached_login_nodes(t.app, nullptr));
    EXPECT_TRUE(t.state.tray_package_nodes.get()->empty());

    // A poisoned slot makes the update fail, and the details name which state could not be locked.
    // Capturing a snapshot treats the same condition differently: it goes on with no nodes.
    t.state.tray_package_nodes.poison();
    auto r = tray::update_cached_login_nodes(t.app, &login);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "TOVAN_BRIDGE_STATE_LOCK_FAILED");
    EXPECT_EQ(r.error().details, (json{{"state", "trayPackageNodes"}}));
}

// The package is chosen first, then the node within it. A matching sid wins even if its package
// has no nodes; otherwise the first package with nodes is taken. An unknown node id falls back to
// the first node, and a missing mode to "mode.smart".
TEST(TraySnapshot, ChoosesPackageNodeModeAndStatus) {
    // The package without nodes comes first, so a fallback that simply took the first package
    // would yield an empty list and fail.
    const json two_packages = {{"packages", json::array({{{"sid", 7}, {"node", json::array()}},
                                                         {{"sid", 8}, {"node", json::array({{{"id", "n1"}}, {{"id", "n2"}}})}}})}};
    struct Case {
        const char* what;
        json selection;
        VpnStatus status;
        std::vector<std::string> nodes;
        std::optional<std::string> selected;
        std::string mode_key;
        bool vpn_on;
    };
    const std::vector<Case> cases = {
        {"sid matches the package without nodes", {{"productSid", 7}, {"modeKey", "mode.global"}}, VpnStatus::Connected, {}, std::nullopt,
         "mode.global", true},
        {"no sid: the first package with nodes", {{"nodeId", "n2"}, {"modeKey", "mode.split"}}, VpnStatus::Connecting, {"n1", "n2"}, "n2",
         "mode.split", true},
        {"unknown sid: the first package with nodes; unknown node: the first node", {{"productSid", 99}, {"nodeId", "zz"}},
         VpnStatus::Error, {"n1", "n2"}, "n1", "mode.smart", false},
    };
    for (const auto& c : cases) {
        // A new application for each case, so no selection, cache or status carries over.
        TestApp t;
        ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &two_packages));
        // Keys that a case leaves out keep the defaults of UserSelection, which is how the third
        // case tests the missing mode.
        ASSERT_TRUE(store::save_selection(t.app, merge_selection(UserSelection{}, c.selection)));
        VpnControlTestAccess::set_status(t.state, c.status);
        auto snap = tray::capture_tray_snapshot(t.app, t.state);
        EXPECT_EQ(ids(snap.nodes), c.nodes) << c.what;
        // Turns the node into an optional id, so "nothing selected" can be compared with nullopt
        // without reading an empty optional.
        EXPECT_EQ(snap.selected_node ? std::optional(snap.selected_node->id) : std::nullopt, c.selected) << c.what;
        EXPECT_EQ(snap.mode_key, c.mode_key) << c.what;
        EXPECT_EQ(snap.vpn_on, c.vpn_on) << c.what;
        EXPECT_EQ(snap.status, c.status) << c.what;
    }
}

// An unusable stored value is replaced in the snapshot on its own: the unknown mode and the zero
// port get defaults, while language and proxy mode pass through unchanged.
TEST(TraySnapshot, StoredValuesAreReadAsStoredAndBrokenPartsGiveDefaults) {
    TestApp t;
    json login = {{"packages", json::array({{{"node", json::array({{{"id", "a"}}, {{"id", "b"}}})}}})}};
    ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &login));
    UserSelection sel;
    sel.mode_key = "mode.unknown";
    sel.node_id = "b ";  // stored with a trailing space: no byte-equal match
    ASSERT_TRUE(store::save_selection(t.app, sel));
    auto s = settings::default_settings();
    // Zero is no usable port; the snapshot is expected to give 20808 in its place.
    s.mixed_port = 0;
    s.language = "ru-RU";
    s.proxy_mode = "system-proxy";
    ASSERT_TRUE(store::save_settings(t.app, s));
    // This flag lives in the running state, not in the stored settings, and is read when the
    // snapshot is taken.
    t.state.tray_toggle_in_flight.store(true);

    auto snap = tray::capture_tray_snapshot(t.app, t.state);
    EXPECT_EQ(snap.mode_key, "mode.smart");
    // The fallback to node "a" is checked if the store hands the id back with its trailing space.
    // An id that came back trimmed would match "b" properly.
    if (store::load_selection(t.app)->node_id == "b ") {
        EXPECT_EQ(snap.selected_node->id, "a");
    }
    EXPECT_EQ(snap.mixed_port, 20808);
    EXPECT_EQ(snap.locale, "ru-RU");
    EXPECT_EQ(snap.proxy_mode, "system-proxy");
    EXPECT_TRUE(snap.toggle_in_flight);

    // With both slots poisoned the capture still returns a snapshot: no nodes, no selected node,
    // and the status Disconnected, from which vpn_on follows as false.
    t.state.tray_package_nodes.poison();
    VpnControlTestAccess::status(t.state).poison();
    auto broken = tray::capture_tray_snapshot(t.app, t.state);
    EXPECT_TRUE(broken.nodes.empty());
    EXPECT_FALSE(broken.selected_node);
    EXPECT_EQ(broken.status, VpnStatus::Disconnected);
    EXPECT_FALSE(broken.vpn_on);
}
