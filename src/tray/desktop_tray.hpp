#pragma once
// The tray icon of the desktop program, as the core's `Tray`: it draws through
// the host's status-icon facility (`Shell::tray_facility()`); on a host without
// one every call does nothing.

#include "app/tray.hpp"

namespace ravu2::tray {

class DesktopTray final : public Tray {
public:
    Status initialize(App& app) override;
    Status refresh(App& app) override;
    Status update_cached_login_nodes(App& app, const json* login) override;
    void handle_menu_event(App& app, std::string_view id) override;
    void remove(App& app) override;
};

}  // namespace ravu2::tray
