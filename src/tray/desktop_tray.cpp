/*
 * Forwards the core's tray calls to the free functions of the tray modules and keeps no state of
 * its own.
 */
#include "tray/desktop_tray.hpp"

#include "app/app.hpp"
#include "tray/tray_actions.hpp"
#include "tray/tray_lifecycle.hpp"
#include "tray/tray_state.hpp"

namespace ravu2::tray {

Status DesktopTray::initialize(App& app) { return initialize_tray(app); }

Status DesktopTray::refresh(App& app) { return refresh_tray(app); }

Status DesktopTray::update_cached_login_nodes(App& app, const json* login) {
    // The tray:: qualifier is needed: the bare name would find this method and call itself without
    // end.
    return tray::update_cached_login_nodes(app, login);
}

void DesktopTray::handle_menu_event(App& app, std::string_view id) { handle_tray_menu_event(app, id); }

void DesktopTray::remove(App& app) {
    if (TrayFacility* facility = app.shell().tray_facility()) facility->remove_all();
}

}  // namespace ravu2::tray
