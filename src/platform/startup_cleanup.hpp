#pragma once
// The platform part of the application's start-up.

#include "app/app.hpp"

namespace ravu2::platform {

// The start-up repair: ends an engine left by a crashed run and waits for its
// exit, then restores the desktop proxy from the guard file on the settings
// that engine left. Settings of the user's own are recognised on a reading
// taken before the stop (the engine's shutdown writes mode "none" over them).
// Failures are logged, never returned.
void run_startup_platform_cleanup(App& app);

}  // namespace ravu2::platform
