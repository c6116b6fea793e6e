/*
 * Builds menu, tooltip and image from one snapshot and hands them to the host's tray facility.
 * Setup creates the icon, or turns into a refresh when the icon is already there. A refresh
 * captures its snapshot inside the refresh lock, so an older snapshot cannot be applied over a
 * newer one. In both paths the menu is stored in the bridge state only after the host has accepted
 * it.
 */
#include "tray/tray_lifecycle.hpp"

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

#include "tray/tray_icons.hpp"
#include "tray/tray_menu.hpp"
#include "tray/tray_state.hpp"

namespace ravu2::tray {
namespace {

struct Built {
    std::shared_ptr<const TrayMenu> menu;
    std::string tooltip;
    TrayImage image;
};

Result<Built> build_from_snapshot(App& app) {
    TraySnapshot snap = capture_tray_snapshot(app, app.state());
    Built built;
    built.menu = std::make_shared<const TrayMenu>(build_tray_menu(snap));
    built.tooltip = tray_tooltip(snap.mode_key, snap.vpn_on, snap.locale);
    auto image = tray_icon_image(app, app.state(), snap.mode_key, snap.vpn_on);
    if (!image) return std::unexpected(image.error());
    built.image = std::move(*image);
    return built;
}

void remember_menu(App& app, std::shared_ptr<const TrayMenu> menu) {
    app.state().tray_menu.with([&](std::shared_ptr<const TrayMenu>& slot) { slot = std::move(menu); });
}

// The value of with() tells only whether the lock could be used; failures of the refresh itself
// travel out of the lambda through result.
Status refresh_now(App& app, TrayFacility& facility) {
    Status result;
    const bool usable = app.state().tray_refresh_lock.with([&](std::monostate&) {
        auto built = build_from_snapshot(app);
        if (!built) {
            result = std::unexpected(built.error());
            return;
        }
        if (!facility.has_icon(kTrayIconId)) {
            // While quitting, a missing icon is expected, so result stays a success.
            if (!app.state().quitting.load()) result = fail("TRAY_NOT_INITIALIZED", "Tray icon is not initialized");
            return;
        }
        // The steps stop at the first failure: if the menu is refused, the new image and tooltip
        // are already showing, but the stored menu is still the previous one.
        if (auto r = facility.set_image(kTrayIconId, built->image); !r) {
            result = fail("TRAY_UPDATE_FAILED", "Failed to update tray icon", json{{"reason", r.error().message}});
            return;
        }
        (void)facility.set_tooltip(kTrayIconId, built->tooltip);
        if (auto r = facility.set_menu(kTrayIconId, *built->menu); !r) {
            result = fail("TRAY_UPDATE_FAILED", "Failed to update tray menu", json{{"reason", r.error().message}});
            return;
        }
        remember_menu(app, std::move(built->menu));
    });
    if (!usable)
        return fail("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access tray refresh state", json{{"state", "trayRefresh"}});
    return result;
}

}  // namespace

Status initialize_tray(App& app) {
    TrayFacility* facility = app.shell().tray_facility();
    if (facility == nullptr) return {};
    if (facility->has_icon(kTrayIconId)) return refresh_tray(app);
    auto built = build_from_snapshot(app);
    if (!built) return std::unexpected(built.error());
    if (auto r = facility->create_icon(kTrayIconId, built->image, built->tooltip, *built->menu); !r)
        return fail("TRAY_INITIALIZE_FAILED", "Failed to initialize tray icon", json{{"reason", r.error().message}});
    if (!facility->has_icon(kTrayIconId)) return fail("TRAY_NOT_INITIALIZED", "Tray icon is not initialized");
    remember_menu(app, std::move(built->menu));
    return {};
}

Status refresh_tray(App& app) {
    TrayFacility* facility = app.shell().tray_facility();
    if (facility == nullptr) return {};
    if (facility->on_main_thread()) {
        // Success here means only that the refresh was queued; its failure reaches the log, not
        // the caller. The task holds references to app and facility, so both must outlive it.
        asio::post(app.executor().blocking_pool(), [&app, facility] {
            if (auto r = refresh_now(app, *facility); !r)
                spdlog::warn("[tray] Failed to refresh tray: {}", to_debug_string(r.error()));
        });
        return {};
    }
    return refresh_now(app, *facility);
}

}  // namespace ravu2::tray
