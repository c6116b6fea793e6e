#pragma once
// The application's windows as the core sees them: the main window's entry,
// revealing and re-creating it, closing it into the tray, the state a freshly
// booted page is sent, and the reaction to window events.

#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::window {

inline constexpr std::string_view kMainLabel = "main";

// The main window's entry: "index.html", "RAVU2", 400 x 760 (also the minimum),
// centred, without system decorations, created hidden.
WindowSpec main_window_spec();

// Creates the main window (hidden) unless it exists. "MAIN_WINDOW_CREATE_FAILED" {"reason"}.
Status create_main_window(App& app);

// Un-minimises, shows and focuses an existing main window; otherwise starts one
// re-creation task (a second reveal while it runs returns at once). The new
// window is shown when its page reports its boot.
void reveal_main_window(App& app);

// Marks the close as a close into the tray and asks the window to close.
// "WINDOW_CONTROL_FAILED" "Failed to close main window" {"reason"}.
Status close_main_window_to_tray(App& app, std::string_view label);

// The download status, the VPN status (without "activeMixedPort") and the
// window's maximised state, for a page that has just booted.
void emit_bootstrap_state_events(App& app, std::string_view label);

// "window:onMaximizeChange" {isMaximized} to every page; nothing when the window is gone.
void emit_window_maximize_change(App& app, std::string_view label);

// The host's window events.
void handle_window_event(App& app, std::string_view label, WindowEvent event);

}  // namespace ravu2::window
