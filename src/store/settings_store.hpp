#pragma once
// The settings and the selection in the secure store, the one-time move of the
// local proxy port from 2080 to 20808, and launchOnStartup kept in step with
// the login-autostart facility.

#include "core/app_error.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::store {

inline constexpr std::string_view kSettingsKey = "user.settings";
inline constexpr std::string_view kSelectionKey = "user.selection";
inline constexpr std::string_view kMixedPortMigratedKey = "settings.mixedPort20808Migrated";

// The stored settings, normalised; may write the store once (port move, or
// defaults when the record has gone missing).
Result<settings::Settings> load_settings(App& app);
Status save_settings(App& app, const settings::Settings& s);
// load_settings with launchOnStartup taken from the autostart facility when there is one.
Result<settings::Settings> load_effective_settings(App& app);
// Makes the autostart entry match `enabled` ("AUTOSTART_*" errors).
Status sync_launch_on_startup(App& app, bool enabled);

Result<UserSelection> load_selection(App& app);
Status save_selection(App& app, const UserSelection& selection);

}  // namespace ravu2::store
