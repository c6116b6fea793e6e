/*
 * Wires the platform layer into the application: the hook installed here and the start-up cleanup
 * share the guard-file restore, and the cleanup stops stale sing-box processes before it runs that
 * restore.
 */
#include "platform/platform_hooks.hpp"

#include <spdlog/spdlog.h>

#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"

namespace ravu2::platform {

void install_platform_hooks(App& app) {
    app.hooks().restore_system_proxy = [](App& a) { return vpn_process::restore_system_proxy_from_guard(a); };
}

void run_startup_platform_cleanup(App& app) {
    linux::kill_stale_singbox_processes(app);
    if (auto r = vpn_process::restore_system_proxy_from_guard(app); !r)
        spdlog::warn("[app] Failed to restore system proxy from guard on startup: {}", to_debug_string(r.error()));
}

}  // namespace ravu2::platform
