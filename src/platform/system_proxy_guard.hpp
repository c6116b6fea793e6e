#pragma once
// The crash-safe record of the desktop proxy settings around a system-proxy
// start ("runtime/system-proxy-guard.json" in the data directory).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "platform/system_proxy_snapshot.hpp"

namespace ravu2::platform {

struct SystemProxyGuardData {
    std::uint32_t version = 4;
    std::string owner = "ravu2";
    std::string user_sid = "current-user";
    std::string stage;
    std::uint32_t gui_pid = 0;
    std::uint32_t runtime_pid = 0;
    std::string runtime_binary_path;
    std::uint64_t runtime_started_at_ms = 0;
    std::uint16_t requested_port = 0;
    std::uint16_t active_port = 0;
    std::string listen_address;
    std::string applied_proxy_server;
    std::optional<SystemProxySnapshot> previous_proxy;
    std::optional<SystemProxySnapshot> applied_proxy;
    bool restore_attempted = false;
    std::optional<SystemProxySnapshot> failed_restore_proxy;
    std::uint64_t started_at_ms = 0;

    bool operator==(const SystemProxyGuardData&) const = default;
};

// Compact text, keys in declared order.
std::string guard_to_text(const SystemProxyGuardData& guard);
// The record, or the reason the text is not a complete record.
std::expected<SystemProxyGuardData, std::string> guard_from_text(std::string_view text);

// "runtime/system-proxy-guard.json" under the data directory.
Result<std::filesystem::path> system_proxy_guard_path(App& app);


// Replaces the guard file with a new record (restore_attempted false).
// stage "preparing": runtime_pid 0 and no applied snapshot; stage "active": the
// engine's pid and the verified applied snapshot.
Status write_system_proxy_guard(App& app, std::uint16_t active_port, std::uint16_t requested_port,
                                const std::string& listen_address, std::uint32_t runtime_pid,
                                const std::filesystem::path& runtime_binary_path, std::uint64_t runtime_started_at_ms,
                                const std::string& stage, const std::optional<platform::SystemProxySnapshot>& previous_proxy,
                                const std::optional<platform::SystemProxySnapshot>& applied_proxy);

// Puts the desktop proxy back as the guard demands; no guard file is success.
Status restore_system_proxy_from_guard(App& app);
// The same at start-up after a crash, once the engine left by the crashed run
// has ended; `before_stop` is the desktop as read before that engine was stopped.
Status restore_system_proxy_from_guard_after_crash(App& app, const SystemProxySnapshot& before_stop);

// Resolves a guard left by an earlier run; fails when an unresolved one must stay.
Status ensure_linux_system_proxy_guard_resolved_before_start(App& app);

}  // namespace ravu2::platform
