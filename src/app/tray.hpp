#pragma once
// The tray as the core sees it: the one upward interface through which the
// engine status, the account code, the settings channels and the setup step
// reach the tray icon, and through which the host hands over menu clicks.
//
// Implemented by the tray module (src/tray) in the desktop program. NoTray
// below serves hosts that show no tray icon (the headless host); tests use
// the recording fake in tests/support/fake_host.hpp. `Application` sets the
// one instance; `App::tray()` hands it out.

#include <string_view>

#include "core/app_error.hpp"

namespace ravu2 {

class App;

class Tray {
public:
    virtual ~Tray() = default;

    // Creates the tray icon with its menu, or refreshes an existing one (setup step).
    virtual Status initialize(App& app) = 0;
    // Rebuilds the menu, tooltip and image from the current state
    // ("TRAY_NOT_INITIALIZED" without a tray icon; success while exiting).
    virtual Status refresh(App& app) = 0;
    // Replaces the cached per-package node lists from a login value (none: empty lists).
    virtual Status update_cached_login_nodes(App& app, const json* login) = 0;
    // One click on a tray-menu item, by its id ("tray:quit", "tray:open-window" ...).
    virtual void handle_menu_event(App& app, std::string_view id) = 0;
    // Removes the icon (exit, a banned account). Never fails.
    virtual void remove(App& app) = 0;
};

// The tray of a host without a tray icon: every call succeeds and does nothing.
class NoTray final : public Tray {
public:
    Status initialize(App&) override { return {}; }
    Status refresh(App&) override { return {}; }
    Status update_cached_login_nodes(App&, const json*) override { return {}; }
    void handle_menu_event(App&, std::string_view) override {}
    void remove(App&) override {}
};

}  // namespace ravu2
