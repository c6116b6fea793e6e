#pragma once
// Entry points of the platform integration for the application's start-up.

#include "app/app.hpp"

namespace ravu2::platform {

// Installs AppHooks::restore_system_proxy (the guard-file restore).
void install_platform_hooks(App& app);

// The start-up repair: ends an engine left by a crashed run, then restores the
// desktop proxy from the guard file. Failures are logged, never returned.
void run_startup_platform_cleanup(App& app);

}  // namespace ravu2::platform
