#include "platform/startup_cleanup.hpp"

#include <filesystem>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"

namespace ravu2::platform {

void run_startup_platform_cleanup(App& app) {
    // The desktop before the engine left by a crashed run is stopped: settings
    // the user made while it still ran are kept, though its switch-off on the way
    // out changes them.
    std::optional<SystemProxySnapshot> before_stop;
    if (auto guard = system_proxy_guard_path(app); guard && std::filesystem::exists(*guard))
        before_stop = linux::get_current_system_proxy_state();
    // That engine ends with the client that started it and switches the desktop
    // proxy off on its way out, possibly at this very moment: its exit is waited
    // for (with a bound) before the settings it leaves are compared.
    linux::kill_stale_singbox_processes(app);
    auto restored = before_stop ? restore_system_proxy_from_guard_after_crash(app, *before_stop)
                                : restore_system_proxy_from_guard(app);
    if (!restored)
        spdlog::warn("[app] Failed to cleanup stale system proxy guard on startup: {}", to_debug_string(restored.error()));
}

}  // namespace ravu2::platform
