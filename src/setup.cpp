#include "setup.hpp"

#include <spdlog/spdlog.h>

#include "startup.hpp"

namespace ravu2 {

void setup_application(App& app, bool smoke) {
    write_startup_smoke_marker("setup-start", false);

    // Repairs and preparations, in this order (the engine-related ones are
    // skipped in smoke mode): legacy autostart entries, control-API secret
    // history, stale engine processes, desktop proxy from its guard file, stale
    // engine resource versions, legacy login-cache keys, the tray's node lists
    // from the login cache, the template copy task, the power-resume watcher.

    if (app.hooks().initialize_tray) {
        if (auto tray = app.hooks().initialize_tray(app); !tray)
            spdlog::warn("[tray] Failed to initialize tray: {}", to_debug_string(tray.error()));
    }

    if (!smoke) {
        // The device heartbeat starts last.
        return;
    }
    write_startup_smoke_marker("setup-complete", true);
    spdlog::info("[startup-smoke] Application setup completed");
    app.runtime().spawn(smoke_exit_task(app));
}

Task<void> smoke_exit_task(App& app, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    spdlog::default_logger()->flush();
    // Ends the process at once; the exit handling does not run in smoke mode.
    app.shell().exit_process(0);
}

}  // namespace ravu2
