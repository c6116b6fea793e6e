#pragma once
// The one tray icon "vqz-main-tray": created once at setup, rebuilt whole
// (menu, tooltip, image) from a fresh snapshot on every refresh. Refreshes
// are serialised by BridgeState::tray_refresh_lock.

#include "app/app.hpp"

namespace ravu2::tray {

inline constexpr std::string_view kTrayIconId = "vqz-main-tray";

// Creates the icon, or refreshes it when it exists. A host without a tray: nothing to do.
Status initialize_tray(App& app);
// Rebuilds and applies the tray. "TRAY_NOT_INITIALIZED" without an icon
// (success while quitting). Asked for on the host's main thread, the refresh
// runs on a background thread instead, so the main thread never waits for a
// refresh that itself waits for the main thread.
Status refresh_tray(App& app);

}  // namespace ravu2::tray
