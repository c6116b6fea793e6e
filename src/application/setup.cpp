#include "application/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "auth/heartbeat.hpp"
#include "control_api/control_api.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/startup_cleanup.hpp"
#include "platform/system_proxy_guard.hpp"
#include "application/power_resume.hpp"
#include "singbox/region_templates.hpp"
#include "application/startup.hpp"
#include "store/device_store.hpp"
#include "store/login_store.hpp"
#include "vpn_process/timings.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2 {

namespace {

void remove_legacy_autostart_entries() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;
    for (const char* name : {".config/autostart/ravu.desktop", ".config/autostart/ravu-desktop.desktop"}) {
        std::error_code ec;
        const auto path = std::filesystem::path(home) / name;
        if (std::filesystem::exists(path, ec)) std::filesystem::remove(path, ec);
    }
}

Task<void> startup_template_copy(App& app) {
    if (!singbox::copy_local_templates_if_available(app)) {
        auto e = app_error("SINGBOX_TEMPLATE_INSTALL_FAILED",
                           "Failed to install pre-bundled sing-box templates from local resources");
        spdlog::warn("[app] Failed to refresh sing-box templates on startup: {}", to_debug_string(e));
    }
    co_return;
}

// One running instance per data folder. The lock is held for the life of the
// process (its descriptor is never closed; a child never inherits it), so a
// second instance never acts on the first one's engine, guard or pid file.
// False when another process holds it. A folder this process already holds the
// lock of is not locked again (a second flock on a new descriptor would fail
// against the process's own lock).
bool hold_instance_lock(App& app) {
    auto dir = app.data_dir();
    if (!dir) return true;
    (void)files::create_private_directories(*dir / "runtime");
    const auto path = *dir / "runtime" / "instance.lock";
    static std::mutex held_mutex;
    static std::set<std::string> held;
    std::lock_guard lock(held_mutex);
    if (held.contains(path.string())) return true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        spdlog::warn("[app] Cannot open the instance lock {}: {}", path_to_string(path), std::strerror(errno));
        return true;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held.insert(path.string());
        return true;
    }
    const int err = errno;
    ::close(fd);
    return err != EWOULDBLOCK;
}

}  // namespace

void claim_instance_or_exit(App& app) {
    if (!hold_instance_lock(app)) {
        const auto dir = app.data_dir();
        const std::string text = "Another RAVU2 instance is already running with the data folder " +
                                 (dir ? path_to_string(*dir) : std::string()) + "; this one ends without touching it.";
        spdlog::error("[app] {}", text);
        spdlog::default_logger()->flush();
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
}

void setup_application(App& app, bool smoke) {
    claim_instance_or_exit(app);
    write_startup_smoke_marker("setup-start", false);
    remove_legacy_autostart_entries();

    if (auto r = store::remember_control_api_secret(app, control_api::control_api_secret()); !r)
        spdlog::warn("[app] Failed to remember Control API secret history: {}", to_debug_string(r.error()));

    if (!smoke) {
        // An engine left by a crashed run, then the desktop proxy it left behind.
        platform::run_startup_platform_cleanup(app);
        if (auto r = singbox::cleanup_stale_resource_versions(app); !r)
            spdlog::warn("[app] Failed to cleanup stale sing-box resources on startup: {}", to_debug_string(r.error()));
    }

    if (auto r = store::discard_legacy_login_cache(app); !r)
        spdlog::warn("[app] Failed to discard legacy login cache: {}", to_debug_string(r.error()));

    if (auto cache = store::load_login_cache_raw(app); !cache) {
        spdlog::warn("[tray] Failed to prepare cached tray nodes: {}", to_debug_string(cache.error()));
    } else {
        const json* value = cache->has_value() ? &**cache : nullptr;
        if (auto r = app.tray().update_cached_login_nodes(app, value); !r)
            spdlog::warn("[tray] Failed to prepare cached tray nodes: {}", to_debug_string(r.error()));
    }

    if (!smoke) app.executor().spawn(startup_template_copy(app));
    app.executor().spawn(power_resume_watcher(app, app.state().http_client, clock_from_env()));

    if (auto tray = app.tray().initialize(app); !tray)
        spdlog::warn("[tray] Failed to initialize tray: {}", to_debug_string(tray.error()));

    if (!smoke) {
        auth::spawn_heartbeat_loop(app);
        return;
    }
    write_startup_smoke_marker("setup-complete", true);
    spdlog::info("[startup-smoke] Application setup completed");
    app.executor().spawn(smoke_exit_task(app, vpn_process::timings().smoke_exit));
}

Task<void> smoke_exit_task(App& app, std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    spdlog::default_logger()->flush();
    // Ends the process at once; the exit handling does not run in smoke mode.
    app.shell().exit_process(0);
}

}  // namespace ravu2
