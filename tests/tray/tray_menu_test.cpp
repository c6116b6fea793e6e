// The tray menu, its texts and the locale rule.

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "tray/tray_menu.hpp"

using namespace ravu2;
using namespace ravu2::test;
using Kind = TrayMenuEntry::Kind;

namespace {

// Builds the input for the menu tests without an application behind it. The last node in the list
// becomes the selected one, so a two-node list can tell "selected" from "first". With no nodes,
// selected_node stays empty. A test that needs a proxy mode or a running toggle sets that field
// afterwards.
tray::TraySnapshot snapshot(VpnStatus status, std::string mode_key, std::vector<TrayNodeOption> nodes = {}) {
    tray::TraySnapshot s;
    s.status = status;
    // Connecting counts as on, which is why the "connecting" case expects the label "Disable"
    // although the entry is greyed out.
    s.vpn_on = s.status == VpnStatus::Connected || s.status == VpnStatus::Connecting;
    s.mode_key = std::move(mode_key);
    s.nodes = std::move(nodes);
    // Reads s.nodes, because the parameter was moved from on the line before. The guard is needed
    // as back() on an empty vector is undefined.
    if (!s.nodes.empty()) s.selected_node = s.nodes.back();
    s.locale = "en-US";
    return s;
}

// The menu as one line per entry: "label [id] +enabled/-disabled (x)checked", children indented.
std::string outline(const std::vector<TrayMenuEntry>& entries, int depth = 0) {
    std::string out;
    for (const auto& e : entries) {
        out += std::string(depth * 2, ' ');
        // A separator prints just its dashes and skips the rest, so its other fields take no part
        // in a comparison.
        if (e.kind == Kind::Separator) {
            out += "---\n";
            continue;
        }
        out += e.label;
        // Entries without an id, such as the submenu titles, print no brackets: "Work Mode +".
        if (!e.id.empty()) out += " [" + e.id + "]";
        out += e.enabled ? " +" : " -";
        // Just the Check kind gets a mark, so comparing outlines also pins the kind of entry: a
        // plain item in place of a check item would lack "( )".
        if (e.kind == Kind::Check) out += e.checked ? " (x)" : " ( )";
        out += "\n";
        out += outline(e.children, depth + 1);
    }
    return out;
}

}  // namespace

// Pins the whole menu as text: order, ids, enabled states and marks. The eleven top-level entries
// count the three separators, and the other tests rely on those positions: 0 toggle, 2 work mode,
// 3 routing mode, 4 nodes, 6 copy command, 8 inspector.
TEST(TrayMenu, ElevenEntriesWithTheirStates) {
    // Oslo comes last and is therefore selected: it titles the node submenu and carries the mark.
    // Having no country, it also shows that a label can go without a flag.
    auto s = snapshot(VpnStatus::Connected, "mode.global", {{"n1", "Tokyo", "JP"}, {"n2", "Oslo", std::nullopt}});
    s.proxy_mode = "system-proxy";
    EXPECT_EQ(outline(tray::build_tray_menu(s).entries),
              "Disable [tray:toggle-vpn] +\n"
              "---\n"
              "Work Mode +\n"
              "  Virtual NIC (TUN) Mode [tray:work-mode:tun] + ( )\n"
              "  Local System Proxy Mode [tray:work-mode:system-proxy] + (x)\n"
              "Global +\n"
              "  Direct [tray:mode:mode.direct] + ( )\n"
              "  Split [tray:mode:mode.split] + ( )\n"
              "  Smart [tray:mode:mode.smart] + ( )\n"
              "  Global [tray:mode:mode.global] + (x)\n"
              "Oslo +\n"
              "  \U0001F1EF\U0001F1F5 Tokyo [tray:node:n1] + ( )\n"
              "  Oslo [tray:node:n2] + (x)\n"
              "---\n"
              "Copy Terminal Proxy Command [tray:copy-terminal-proxy] +\n"
              "---\n"
              "Connections Inspector... [tray:open-connections] +\n"
              "Window [tray:open-window] +\n"
              "Quit [tray:quit] +\n");
}

// The toggle's label follows vpn_on, while its enabled state follows whether a change is under
// way. Work mode and node choice are locked during such a change. The node submenu is also locked
// in smart and direct mode and when there are no nodes, each with a title of its own.
TEST(TrayMenu, BusyNodeChoiceAndTunStates) {
    struct Case {
        const char* what;
        tray::TraySnapshot snap;
        const char* toggle;  // label and enabled state of the toggle
        bool work_mode_enabled, node_menu_enabled;
        const char* node_title;
    };
    // Built apart from the table because snapshot() has no parameter for the flag. It shows that
    // the flag alone locks the toggle: the status is plainly Disconnected, yet "Enable" is
    // disabled.
    auto in_flight = snapshot(VpnStatus::Disconnected, "mode.split", {{"a", "A", std::nullopt}});
    in_flight.toggle_in_flight = true;
    const std::vector<Case> cases = {
        {"connecting", snapshot(VpnStatus::Connecting, "mode.global", {{"a", "A", std::nullopt}}), "Disable -", false, false, "A"},
        {"disconnected with a toggle in flight", in_flight, "Enable -", false, false, "A"},
        {"connected", snapshot(VpnStatus::Connected, "mode.global", {{"a", "A", std::nullopt}}), "Disable +", true, true, "A"},
        {"smart mode lists nodes but disables them", snapshot(VpnStatus::Connected, "mode.smart", {{"a", "A", std::nullopt}}),
         "Disable +", true, false, "Auto select"},
        {"direct mode", snapshot(VpnStatus::Disconnected, "mode.direct", {{"a", "A", std::nullopt}}), "Enable +", true, false,
         "No node needed"},
        {"split without nodes", snapshot(VpnStatus::Disconnected, "mode.split"), "Enable +", true, false, "No selected node"},
    };
    for (const auto& c : cases) {
        auto menu = tray::build_tray_menu(c.snap);
        // ASSERT rather than EXPECT, since the checks below index up to entry 10.
        ASSERT_EQ(menu.entries.size(), 11u);
        const auto& toggle = menu.entries[0];
        EXPECT_EQ(toggle.label + (toggle.enabled ? " +" : " -"), c.toggle) << c.what;
        EXPECT_EQ(menu.entries[2].enabled, c.work_mode_enabled) << c.what;
        EXPECT_TRUE(menu.entries[3].enabled) << c.what << ": the routing mode can always change";
        EXPECT_EQ(menu.entries[4].enabled, c.node_menu_enabled) << c.what;
        EXPECT_EQ(menu.entries[4].label, c.node_title) << c.what;
        // The inspector, the window and quitting stay within reach whatever the connection does.
        for (std::size_t i : {8u, 9u, 10u}) EXPECT_TRUE(menu.entries[i].enabled) << c.what << ": " << menu.entries[i].label;
    }
    // Without nodes the submenu holds one disabled placeholder. The outline shows neither an id
    // nor a mark, so it is not a selectable node.
    auto empty = tray::build_tray_menu(snapshot(VpnStatus::Disconnected, "mode.split")).entries[4].children;
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(outline(empty), "No available nodes -\n");

    // In TUN mode the copy command is disabled and its label says why, while its id stays the
    // same. Of the work mode children, 0 is TUN and 1 is the system proxy.
    auto tun = snapshot(VpnStatus::Disconnected, "mode.smart");
    tun.proxy_mode = "tun";
    auto menu = tray::build_tray_menu(tun);
    EXPECT_TRUE(menu.entries[2].children[0].checked);
    EXPECT_FALSE(menu.entries[2].children[1].checked);
    EXPECT_EQ(outline({menu.entries[6]}), "Copy Terminal Proxy (Auto in TUN) [tray:copy-terminal-proxy] -\n");
}

// A flag needs exactly two upper-case ASCII letters, each shifted to its regional indicator: J is
// 9 after A, so U+1F1E6 + 9 = U+1F1EF. Three letters, lower case and Cyrillic give the bare name.
// Lower case is refused here because nodes_for_package has already upper-cased the country. A
// blank name gets the placeholder but keeps its flag.
TEST(TrayMenu, NodeLabels) {
    struct Case {
        TrayNodeOption node;
        const char* label;
    };
    const std::vector<Case> cases = {
        {{"1", "Tokyo", "JP"}, "\U0001F1EF\U0001F1F5 Tokyo"},
        {{"2", "Tokyo", "JPN"}, "Tokyo"},
        {{"3", "Tokyo", "jp"}, "Tokyo"},
        {{"4", "Tokyo", "РУ"}, "Tokyo"},
        {{"5", "   ", "US"}, "\U0001F1FA\U0001F1F8 Unnamed node"},
        {{"6", "", std::nullopt}, "Unnamed node"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray::node_menu_label(c.node, "en-US"), c.label) << c.node.id;
}

// A set language wins over LANG, and an empty one falls back to it. LANG is matched by its
// language part in either case, so "ZH_tw.UTF-8" gives Chinese, while "C" or an unset variable
// gives English.
TEST(TrayMenu, LocaleRuleAndInspectorLabel) {
    struct Case {
        const char* language;
        const char* lang_env;  // nullptr: unset
        const char* toggle;
        const char* inspector;
        const char* tooltip;
    };
    const std::vector<Case> cases = {
        // A language that follows the system labels the inspector item in the
        // system's language too, like every other entry.
        {"", "ru_RU.UTF-8", "Включить", "Мониторинг соединений...", "RAVU2 · Глобал · Отключено"},
        {"", nullptr, "Enable", "Connections Inspector...", "RAVU2 · Global · Proxy Off"},
        {"", "C", "Enable", "Connections Inspector...", "RAVU2 · Global · Proxy Off"},
        {"", "ZH_tw.UTF-8", "启动", "实时连接排障...", "RAVU2 · 全局 · 已关闭"},
        {"ru-RU", "en_US.UTF-8", "Включить", "Мониторинг соединений...", "RAVU2 · Глобал · Отключено"},
        {"en-US", "ru_RU.UTF-8", "Enable", "Connections Inspector...", "RAVU2 · Global · Proxy Off"},
        {"zh-CN", "ru_RU.UTF-8", "启动", "实时连接排障...", "RAVU2 · 全局 · 已关闭"},
    };
    for (const auto& c : cases) {
        // Has to stay in scope until the last check of the round, because an empty language is
        // resolved from LANG while the menu and tooltip are built.
        ScopedEnv lang("LANG", c.lang_env);
        auto s = snapshot(VpnStatus::Disconnected, "mode.global");
        // Replaces the "en-US" that snapshot() fills in, which would otherwise hide the LANG
        // fallback.
        s.locale = c.language;
        auto menu = tray::build_tray_menu(s);
        EXPECT_EQ(menu.entries[0].label, c.toggle) << c.language << " / " << (c.lang_env ? c.lang_env : "unset");
        EXPECT_EQ(menu.entries[8].label, c.inspector) << c.language;
        EXPECT_EQ(tray::tray_tooltip(s.mode_key, s.vpn_on, s.locale), c.tooltip) << c.language;
    }
    // Short tags without a region work as well as "ru-RU" and "en-US".
    EXPECT_EQ(tray::tray_open_connections_label("ru"), "Мониторинг соединений...");
    EXPECT_EQ(tray::tray_open_connections_label("en"), "Connections Inspector...");
    EXPECT_EQ(tray::tray_tooltip("mode.split", true, "en-US"), "RAVU2 · Split · Proxy On");
}
