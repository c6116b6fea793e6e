// What tray clicks do: settings and selection changes, the toggle guard, the
// terminal proxy command, the clipboard tools and the window entries.

#include <gtest/gtest.h>

#include <fstream>

#include "connections/inspector_window.hpp"
#include "recording_tray.hpp"
#include "support/vpn_control_access.hpp"
#include "store/settings_store.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "tray/tray_actions.hpp"
#include "tray/tray_lifecycle.hpp"
#include "tray/tray_state.hpp"
#include "vpn_process/vpn_process.hpp"
#include "window/window.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

// With the tray icon already created.
struct TrayApp : TrayTestApp {
    TrayApp() { EXPECT_TRUE(tray::initialize_tray(app)); }
};

void write_tool(const fs::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(TrayActions, UnknownIdsDoNothing) {
    TrayApp t;
    LogCapture logs;
    for (const char* id : {"", "tray:", "TRAY:QUIT", "tray:quit ", "tray:toggle", "tray:copy-terminal-proxy-x", "other"})
        tray::handle_tray_menu_event(t.app, id);
    EXPECT_TRUE(t.event_names().empty());
    EXPECT_EQ(logs.count("[tray]"), 0u);
    EXPECT_EQ(t.state.exit_phase.load(), 0);
    EXPECT_FALSE(t.state.tray_toggle_in_flight.load());
}

TEST(TrayActions, WorkModeChangesOnlyWhenItDiffers) {
    TrayApp t;
    LogCapture logs;
    const int menus = t.tray.menu_sets.load();
    // The mode already set: nothing saved or announced, but the menu is drawn
    // again so the clicked item shows its check mark.
    tray::handle_tray_menu_event(t.app, "tray:work-mode:tun");
    EXPECT_TRUE(t.event_names().empty());
    EXPECT_EQ(t.tray.menu_sets.load(), menus + 1);
    EXPECT_TRUE(t.menu().entries[2].children[0].checked);

    tray::handle_tray_menu_event(t.app, "tray:work-mode:system-proxy");
    EXPECT_EQ(store::load_settings(t.app)->proxy_mode, "system-proxy");
    ASSERT_EQ(t.event_names(), std::vector<std::string>{"settings:onChange"});
    EXPECT_EQ(t.shell.events()[0].payload["settings"]["proxyMode"], "system-proxy");
    EXPECT_TRUE(t.menu().entries[2].children[1].checked);
    EXPECT_TRUE(t.menu().entries[6].enabled);  // the copy item outside TUN

    struct Reject {
        const char* what;
        std::function<void()> arrange;
        const char* line;
    };
    const std::vector<Reject> rejects = {
        {"toggle in flight", [&] { t.state.tray_toggle_in_flight.store(true); },
         "[tray] Reject work mode switch while VPN toggle in flight"},
        {"connecting", [&] { VpnControlTestAccess::set_status(t.state, VpnStatus::Connecting); },
         "[tray] Reject work mode switch while VPN connecting"},
    };
    for (const auto& r : rejects) {
        r.arrange();
        tray::handle_tray_menu_event(t.app, "tray:work-mode:tun");
        EXPECT_EQ(store::load_settings(t.app)->proxy_mode, "system-proxy") << r.what;
        EXPECT_EQ(logs.count(r.line), 1u) << r.what;
        t.state.tray_toggle_in_flight.store(false);
        VpnControlTestAccess::set_status(t.state, VpnStatus::Disconnected);
    }
    EXPECT_EQ(t.event_names().size(), 1u);
}

TEST(TrayActions, RoutingModeAndNodePicks) {
    TrayApp t;
    json login = {{"packages", json::array({{{"sid", 1}, {"node", json::array({{{"id", "a"}}, {{"id", "b"}}})}}})}};
    ASSERT_TRUE(tray::update_cached_login_nodes(t.app, &login));

    tray::handle_tray_menu_event(t.app, "tray:mode:mode.global");
    tray::handle_tray_menu_event(t.app, "tray:node:b");
    auto sel = *store::load_selection(t.app);
    EXPECT_EQ(sel.mode_key, "mode.global");
    EXPECT_EQ(sel.node_id, "b");
    EXPECT_EQ(t.event_names(), (std::vector<std::string>{"selection:onChange", "selection:onChange"}));
    auto menu = t.menu();
    EXPECT_EQ(menu.entries[3].label, "Global");
    EXPECT_TRUE(menu.entries[4].children[1].checked);

    // The same pick again: redrawn, not announced.
    const int menus = t.tray.menu_sets.load();
    tray::handle_tray_menu_event(t.app, "tray:node:b");
    EXPECT_EQ(t.event_names().size(), 2u);
    EXPECT_EQ(t.tray.menu_sets.load(), menus + 1);
}

TEST(TrayActions, ProfileIdAndTerminalCommand) {
    TrayApp t;
    struct Case {
        std::optional<std::string> node_id;
        const char* profile;
    };
    for (const Case& c : {Case{std::nullopt, "default"}, Case{"  n-1 ", "n-1"}, Case{"n2", "n2"}}) {
        UserSelection sel;
        sel.node_id = c.node_id;
        ASSERT_TRUE(store::save_selection(t.app, sel));
        EXPECT_EQ(tray::resolve_profile_id_for_tray(t.app), c.profile);
    }

    auto s = settings::default_settings();
    s.mixed_port = 0;
    ASSERT_TRUE(store::save_settings(t.app, s));
    EXPECT_EQ(tray::terminal_proxy_port(t.app), 20808);
    ActiveRuntime runtime;
    runtime.mixed_port = 20809;
    ASSERT_TRUE(vpn_process::set_active_runtime(t.app, runtime));
    EXPECT_EQ(tray::terminal_proxy_port(t.app), 20809);
    EXPECT_EQ(tray::terminal_proxy_command(20809),
              "export http_proxy=http://127.0.0.1:20809 https_proxy=http://127.0.0.1:20809 "
              "all_proxy=socks5://127.0.0.1:20809");
}

// Stand-in programs for the clipboard tools: the order of trying, a failing
// tool, a tool that never ends and one that takes the text.
TEST(TrayActions, ClipboardToolsAreTriedInOrderWithATimeLimit) {
    TempDir dir;
    const auto got = dir.path() / "got.txt";
    write_tool(dir.path(), "fails", "/bin/cat >/dev/null; exit 1");
    write_tool(dir.path(), "hangs", "exec /bin/sleep 60");
    write_tool(dir.path(), "takes", "/bin/cat > '" + got.string() + "'");
    ScopedEnv path("PATH", dir.path().c_str());
    const std::vector<tray::ClipboardTool> tools = {
        {"missing", {}}, {"fails", {}}, {"hangs", {}}, {"takes", {"-x"}}};
    const std::string text = tray::terminal_proxy_command(20808);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tray::copy_with_clipboard_tools(text, tools, std::chrono::milliseconds(500)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(read_file(got), text);
    EXPECT_FALSE(tray::copy_with_clipboard_tools(text, {{"missing", {}}, {"fails", {}}}, std::chrono::seconds(5)));
}

TEST(TrayActions, CopyWithoutAnyToolLogsTheWarning) {
    TrayApp t;
    LogCapture logs;
    TempDir empty;
    ScopedEnv path("PATH", empty.path().c_str());
    tray::handle_tray_menu_event(t.app, "tray:copy-terminal-proxy");
    EXPECT_EQ(logs.count("[tray] Failed to copy terminal proxy command to clipboard"), 1u);
}

TEST(TrayActions, ToggleIsGuardedAndAlwaysClearsItsFlag) {
    TrayApp t;
    LogCapture logs;
    // A toggle under way: another click changes nothing.
    t.state.tray_toggle_in_flight.store(true);
    const int menus = t.tray.menu_sets.load();
    tray::handle_tray_menu_event(t.app, "tray:toggle-vpn");
    EXPECT_EQ(t.tray.menu_sets.load(), menus);
    t.state.tray_toggle_in_flight.store(false);

    // Another runtime operation holds the permit: the toggle fails, is logged, clears the flag.
    auto permit = VpnControlTestAccess::permit(t.state).try_acquire();
    ASSERT_TRUE(permit);
    tray::handle_tray_menu_event(t.app, "tray:toggle-vpn");
    ASSERT_TRUE(wait_until([&] { return !t.state.tray_toggle_in_flight.load(); }));
    EXPECT_TRUE(logs.wait_for("[tray] Failed to toggle VPN from tray"));
    EXPECT_EQ(logs.count("VPN_OPERATION_IN_PROGRESS"), 1u);
    // Cleared before the last refresh: the menu ends up enabled again.
    ASSERT_TRUE(wait_until([&] { return t.menu().entries[0].enabled; }));
}

// "Window" and "Connections Inspector..." take the windows' own open paths.
TEST(TrayActions, WindowEntriesRevealTheMainWindowAndOpenTheInspector) {
    TrayApp t;
    auto opened = [&t](std::string_view label) {
        std::vector<std::optional<std::string>> pages;
        for (const auto& w : t.shell.opened_windows())
            if (w.label == label) pages.push_back(w.page);
        return pages;
    };

    // A minimised main window comes back.
    ASSERT_TRUE(window::create_main_window(t.app));
    ASSERT_TRUE(t.shell.window_op("main", WindowOp::Minimize));
    tray::handle_tray_menu_event(t.app, "tray:open-window");
    EXPECT_EQ(t.shell.window_minimized("main"), false);
    // Closed into the tray: two quick clicks make one new window.
    ASSERT_TRUE(t.shell.window_op("main", WindowOp::Close));
    tray::handle_tray_menu_event(t.app, "tray:open-window");
    tray::handle_tray_menu_event(t.app, "tray:open-window");
    ASSERT_TRUE(wait_until([&t] { return t.shell.has_window("main") && !t.state.main_window_creating.load(); }));
    EXPECT_EQ(opened("main").size(), 2u);

    // The inspector opens on the connections tab; nothing else is asked for.
    tray::handle_tray_menu_event(t.app, "tray:open-connections");
    EXPECT_EQ(opened("connections_inspector"), (std::vector<std::optional<std::string>>{"connections.html?tab=connections"}));
    EXPECT_EQ(t.shell.opened_windows().size(), 3u);
    // Open on another tab and minimised: it comes back and is sent to the connections tab.
    ASSERT_TRUE(connections::open_inspector_window(t.app, "diagnostics"));
    ASSERT_TRUE(t.shell.window_op("connections_inspector", WindowOp::Minimize));
    t.shell.clear();
    tray::handle_tray_menu_event(t.app, "tray:open-connections");
    EXPECT_EQ(t.shell.window_minimized("connections_inspector"), false);
    ASSERT_EQ(t.shell.events("inspector:navigate").size(), 1u);
    EXPECT_EQ(t.shell.events("inspector:navigate")[0].payload, (json{{"tab", "connections"}}));
    EXPECT_EQ(connections::inspector_target_tab(t.app).value_or(""), "connections");
    EXPECT_EQ(opened("connections_inspector").size(), 1u);
}

// An operation started from the tray that fails brings the main window forward, where
// the failure is shown (the sign-in while signed out, else the connection error),
// instead of ending only in the log: the toggle, and the restart after a work-mode
// switch while connected. A toggle refused because another operation runs leaves the
// windows alone.
TEST(TrayActions, FailedTrayOperationsBringTheMainWindowForward) {
    struct Case {
        const char* what;
        const char* id;
        bool connected;    // the status says connected: a work-mode switch restarts the engine
        bool hold_permit;  // another runtime operation runs: the toggle is refused for that
        bool closed;       // the main window was closed into the tray (else minimised)
        const char* logged;
        bool revealed;
    };
    const Case cases[] = {
        {"toggle signed out, window minimised", "tray:toggle-vpn", false, false, false, "AUTH_REAUTH_REQUIRED", true},
        {"toggle signed out, window closed into the tray", "tray:toggle-vpn", false, false, true, "AUTH_REAUTH_REQUIRED", true},
        {"toggle while another operation runs", "tray:toggle-vpn", false, true, false, "VPN_OPERATION_IN_PROGRESS", false},
        {"restart after a work-mode switch, window minimised", "tray:work-mode:system-proxy", true, false, false,
         "[tray] Failed to restart VPN runtime after work mode switch", true},
        {"restart after a work-mode switch, window closed into the tray", "tray:work-mode:system-proxy", true, false, true,
         "[tray] Failed to restart VPN runtime after work mode switch", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TrayApp t;
        LogCapture logs;
        ASSERT_TRUE(window::create_main_window(t.app));
        ASSERT_TRUE(t.shell.window_op("main", c.closed ? WindowOp::Close : WindowOp::Minimize));
        if (c.connected) VpnControlTestAccess::set_status(t.state, VpnStatus::Connected);
        auto permit = c.hold_permit ? VpnControlTestAccess::permit(t.state).try_acquire() : std::nullopt;
        ASSERT_EQ(permit.has_value(), c.hold_permit);
        tray::handle_tray_menu_event(t.app, c.id);
        ASSERT_TRUE(logs.wait_for(c.logged));
        ASSERT_TRUE(wait_until([&] { return !t.state.tray_toggle_in_flight.load(); }));
        EXPECT_EQ(logs.count(c.logged), 1u);
        // The restart's reveal follows its log line; the toggle's comes before its flag is cleared.
        auto shown = [&] {
            return c.closed ? t.shell.has_window("main") && !t.state.main_window_creating.load()
                            : t.shell.window_minimized("main") == std::optional<bool>(false);
        };
        if (c.revealed) {
            EXPECT_TRUE(wait_until(shown));
        } else {
            EXPECT_FALSE(shown());
        }
    }
}
