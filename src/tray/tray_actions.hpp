#pragma once
// What a click on a tray menu entry does. The ids are those of the menu
// builder: "tray:toggle-vpn", "tray:work-mode:<mode>", "tray:mode:<key>",
// "tray:node:<id>", "tray:copy-terminal-proxy", "tray:open-connections",
// "tray:open-window" and "tray:quit"; anything else is ignored.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace ravu2::tray {

// Handles one click. Store reads and writes, clipboard tools and refreshes
// block: the desktop's main thread never calls this directly but queues the
// click on the application's tray strand (one click at a time, in order).
void handle_tray_menu_event(App& app, std::string_view id);

// The trimmed stored nodeId when there is one, else "default".
std::string resolve_profile_id_for_tray(App& app);
void toggle_vpn_from_tray(App& app);
void select_work_mode_from_tray(App& app, const std::string& mode);
void spawn_apply_selectors_after_tray_selection(App& app, std::string source);

// "export http_proxy=... https_proxy=... all_proxy=..." for the local proxy port.
std::string terminal_proxy_command(std::uint16_t port);
// The port the running engine listens on, else the mixedPort setting (0: 20808).
std::uint16_t terminal_proxy_port(App& app);

struct ClipboardTool {
    std::string program;  // looked up on PATH
    std::vector<std::string> args;
};
// wl-copy, then xclip -selection clipboard, then xsel --clipboard --input.
const std::vector<ClipboardTool>& clipboard_tools();
// Feeds `text` to each tool in turn until one ends with status 0 within
// `limit` (a tool still running then is killed). False when none did.
bool copy_with_clipboard_tools(const std::string& text, const std::vector<ClipboardTool>& tools,
                               std::chrono::milliseconds limit);
void copy_terminal_proxy_command(App& app);

}  // namespace ravu2::tray
