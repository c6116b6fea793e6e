#pragma once
// The platform part of the application's start-up.

#include "app/app.hpp"

namespace ravu2::platform {

// The start-up repair: ends an engine left by a crashed run, then restores the
// desktop proxy from the guard file. Whether the desktop shows the client's
// settings or the user's own is read before that engine is stopped (its
// shutdown writes mode "none"). Failures are logged, never returned.
void run_startup_platform_cleanup(App& app);

}  // namespace ravu2::platform
