#pragma once
// What the runtime lifecycle needs from the neighbouring subsystems (stores,
// start files, engine control, desktop proxy, pid file, observers). One table
// of functions, filled with the real operations at start-up; tests may
// replace single entries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::vpn_process {

using ClientRef = std::shared_ptr<const HttpClient>;

// What a start needs from the prepared start files.
struct PreparedStart {
    std::filesystem::path binary_path;
    std::string config_text;
    std::filesystem::path config_path;
    bool has_tun_inbound = false;
    bool has_mixed_inbound = false;
    std::string proxy_mode;  // the settings' proxyMode, for the start diagnostics
};

// Liveness of the engine being started: none while it runs, else the error
// that ends the readiness wait at once.
using EngineLiveness = std::function<std::optional<AppError>()>;

// The guard record as the start writes it; snapshots in their JSON form.
struct GuardWrite {
    std::uint16_t active_port = 0;
    std::uint16_t requested_port = 0;
    std::string listen_address;
    std::uint32_t runtime_pid = 0;
    std::filesystem::path runtime_binary_path;
    std::uint64_t runtime_started_at_ms = 0;
    std::string stage;  // "preparing" | "active"
    json previous_proxy;
    std::optional<json> applied_proxy;
};

struct RuntimeServices {
    // Stores. Settings and selection travel as their JSON form.
    std::function<Result<std::optional<json>>(App&)> load_login_cache_raw;
    std::function<Result<json>(App&)> load_settings;
    std::function<Result<json>(App&)> load_selection;

    // Status model and traffic.
    std::function<void(App&, const std::string& state, std::optional<std::string> detail,
                       std::optional<std::uint64_t> connected_at_ms)>
        set_status;
    std::function<json(App&)> current_status_value;
    std::function<void(App&)> reset_traffic;
    std::function<std::string(App&)> disconnecting_text;

    // Start files and configuration checks.
    std::function<Task<Result<PreparedStart>>(App&, ClientRef, const json& login_cache, const json& settings,
                                              const json& selection)>
        prepare_start_files;
    std::function<Task<void>(App&, const PreparedStart&)> log_start_diagnostics;
    std::function<Status(const std::filesystem::path& config_path, bool has_tun)> ensure_tun_inbound;
    std::function<Status(const std::filesystem::path& config_path, bool has_tun, bool has_mixed)>
        ensure_system_proxy_inbound;

    // Engine control.
    std::function<Task<Status>(App&, ClientRef, EngineLiveness)> wait_for_control_api_ready;
    std::function<Task<Result<bool>>(App&, ClientRef, std::string reason)> apply_selectors_from_state;
    std::function<Task<std::optional<std::uint64_t>>(App&, ClientRef, std::string tag, std::string url,
                                                     std::uint64_t timeout_ms)>
        test_outbound_delay;

    // Observers.
    std::function<void(App&, ClientRef)> reset_and_spawn_health_observer;
    std::function<void(App&, const std::string& client_runtime_id)> reset_and_schedule_network_check;
    std::function<void(App&, const std::string& client_runtime_id)> schedule_network_check;
    std::function<Task<bool>(App&)> is_physical_network_ready;

    // Desktop proxy and its guard.
    std::function<bool()> system_proxy_supported;
    std::function<std::optional<json>()> current_system_proxy_state;
    std::function<bool(const json& snapshot, const std::string& endpoint)> snapshot_has_expected_endpoint;
    std::function<Status(App&)> ensure_guard_resolved_before_start;
    std::function<Status(App&, const GuardWrite&)> write_system_proxy_guard;

    // TUN privileges, pid file, engines known only by the pid file.
    // Answers the engine executable a TUN start must use.
    std::function<Result<std::filesystem::path>(App&, const std::filesystem::path& binary)> ensure_tun_capabilities;
    std::function<Status(App&, std::uint32_t pid)> remember_runtime_pid;
    std::function<Status(App&)> clear_runtime_pid;
    std::function<bool(App&)> pid_file_runtime_is_running;
    std::function<Task<Status>(App&)> pid_file_runtime_stop;
    std::function<void(App&)> kill_stale_engines;

    // Timeline record (event, fields).
    std::function<void(const std::string& event, const json& fields)> record_timeline;
};

// The table in use, filled with the real operations at first use.
RuntimeServices& services();
RuntimeServices runtime_services();

}  // namespace ravu2::vpn_process
