#include "platform/startup_cleanup.hpp"

#include <filesystem>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"

namespace ravu2::platform {

void run_startup_platform_cleanup(App& app) {
    std::optional<linux::EarlierDesktopReading> earlier;
    if (auto guard = system_proxy_guard_path(app); guard && std::filesystem::exists(*guard))
        if (auto seen = linux::get_current_system_proxy_state())
            earlier = linux::EarlierDesktopReading{*seen, linux::LinuxRuntime{}.is_running(app)};
    linux::kill_stale_singbox_processes(app);
    auto restored = earlier ? restore_system_proxy_from_guard_after_crash(app, *earlier)
                            : restore_system_proxy_from_guard(app);
    if (!restored)
        spdlog::warn("[app] Failed to cleanup stale system proxy guard on startup: {}", to_debug_string(restored.error()));
}

}  // namespace ravu2::platform
