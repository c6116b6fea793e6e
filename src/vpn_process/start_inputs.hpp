#pragma once
// The inputs of an engine start in the form the start sequence uses them:
// settings and selection as JSON, the prepared start files, the guard record,
// the desktop proxy state, and the observers started with a runtime.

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

// The stored settings and selection in their JSON form.
Result<json> settings_json(App& app);
Result<json> selection_json(App& app);

// Start files for one attempt (`settings` carries the attempt's port).
Task<Result<PreparedStart>> prepare_start_files(App& app, const json& login_cache, const json& settings,
                                                const json& selection);
Task<void> log_start_diagnostics(App& app, const PreparedStart& prepared);

// Observers of a fresh runtime: the health observer and the network check.
void reset_and_spawn_health_observer(App& app, ClientRef client, std::function<bool()> engine_lives);
void reset_and_schedule_network_check(App& app, const std::string& client_runtime_id);

// The desktop proxy settings in their JSON form; none when they cannot be read.
std::optional<json> current_system_proxy_state();
bool snapshot_has_expected_endpoint(const json& snapshot, const std::string& endpoint);
Status write_system_proxy_guard(App& app, const GuardWrite& guard);

// The engine named by the pid file is a live engine of ours.
bool pid_file_engine_running(App& app);

}  // namespace ravu2::vpn_process
