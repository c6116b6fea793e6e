#pragma once
// The VPN runtime lifecycle: the one place that starts and stops the engine.
// Every start, stop and toggle goes through `run_vpn_runtime_operation`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/common.h>

#include "app/app.hpp"
#include "vpn_process/controller.hpp"
#include "vpn_process/engine_child.hpp"
#include "vpn_process/start_inputs.hpp"

namespace ravu2::vpn_process {

// ---- runtime operations -------------------------------------------------

struct VpnRuntimeOperation {
    OperationKind kind = OperationKind::Stop;
    std::string profile_id;
    static VpnRuntimeOperation Start(std::string p) { return {OperationKind::Start, std::move(p)}; }
    static VpnRuntimeOperation Stop() { return {OperationKind::Stop, {}}; }
    static VpnRuntimeOperation Toggle(std::string p) { return {OperationKind::Toggle, std::move(p)}; }
};

// "VPN_OPERATION_IN_PROGRESS": the permit was taken (and stayed taken for as
// long as the caller would wait).
AppError operation_in_progress_error();

// The one way into a runtime operation, for every caller (user commands, the
// settings restart, status reconciliation, sign-out, heartbeat enforcement,
// exit, watchdog, power resume): notes a user request, takes the permit as
// `wait` says (refused with `operation_in_progress_error()` otherwise), runs
// `body`, and gives the permit and the busy flag back on every way out of it,
// exceptions included.
using OperationBody = std::function<Task<Result<json>>()>;
Task<Result<json>> with_operation(App& app, OperationKind kind, OperationTrigger trigger, OperationBody body,
                                  PermitWait wait = PermitWait::try_once());

// Runs one start, stop or toggle through `with_operation`. Answers the status value.
Task<Result<json>> run_vpn_runtime_operation(App& app, ClientRef client, VpnRuntimeOperation operation,
                                             OperationTrigger trigger = OperationTrigger::Automatic);

// A stop followed by a start with the profile, both under one permit, so no
// other operation can run in between. `stage` of a failure is "stop" or "start".
struct RestartFailure {
    std::string stage;
    AppError error;
};
Task<std::expected<json, RestartFailure>> restart_vpn_runtime(App& app, ClientRef client, std::string profile_id);

// The settings-triggered restart (the settings command has logged the changed
// fields): does nothing unless the runtime is connected. Fails with
// "SETTINGS_RUNTIME_RESTART_FAILED" {reason, stage} as the settings command reports it.
Task<Status> restart_after_settings_change(App& app, std::vector<std::string> changed_fields);

Task<Result<json>> start_vpn_runtime_inner(App& app, ClientRef client, std::string profile_id);
// `Known`: the caller saw an engine up whatever `runtime_connected` says, so
// the stop shows "Disconnecting..." on the way down.
enum class EngineUp { AsRecorded, Known };
Task<Result<json>> stop_vpn_runtime_inner(App& app, EngineUp engine = EngineUp::AsRecorded);
Task<Result<json>> toggle_vpn_runtime_inner(App& app, ClientRef client, std::string profile_id);
// Sign-out's stop: waits for the operation permit (sign-out never gives up), then the user stop.
Task<Result<json>> stop_vpn_runtime_for_logout(App& app);

// The account service's reaction (heartbeat): under the permit, waiting at
// most `wait` for an operation in progress, the user stop (its failure does
// not hold the reaction back), then `after_stop` (may be empty), then the
// status: "error" with `error` (its message as the detail, its code for the
// pages) when there is one, "disconnected" otherwise. False when the permit
// stayed taken: nothing was done.
struct EnforcementStop {
    std::optional<AppError> error;
    std::function<Task<void>()> after_stop;
};
Task<bool> stop_for_enforcement(App& app, EnforcementStop stop, std::chrono::milliseconds wait);

// ---- stop paths ---------------------------------------------------------

Task<Status> stop_active_runtime(App& app);
Task<Status> stop_local_system_proxy_runtime(App& app);
Task<Status> stop_privileged_tun_runtime_for_current_platform(App& app);
Task<Status> force_stop_local_runtime(App& app);
// Forced exit: SIGKILL to the recorded child, no waiting. True when one was found.
bool force_kill_owned_local_runtime(App& app);

// ---- active runtime record ---------------------------------------------

std::string runtime_kind(const ActiveRuntime& record);
Status set_active_runtime(App& app, ActiveRuntime record);
void clear_active_runtime(App& app);
std::optional<ActiveRuntime> active_runtime_snapshot(BridgeState& state);
bool is_local_runtime_process_running(BridgeState& state);
bool is_managed_runtime_running(App& app);
// The connection once what the processes say is taken in: this client's engine
// process found gone ends it, and the pid file tells whether an engine of an
// earlier run is there. None when the connection slot is broken.
std::optional<VpnConnection> observe_engines(App& app);
// The engine of the active runtime still runs: the owned child, or for a
// privileged runtime the engine named by the pid file. False without a record.
bool active_runtime_engine_running(App& app);

// ---- engine child -------------------------------------------------------

Task<Result<std::uint32_t>> start_local_runtime(App& app, ClientRef client, const std::string& profile,
                                                const std::filesystem::path& binary_path,
                                                const std::filesystem::path& config_path,
                                                const std::string& config_text,
                                                bool announce_connected = true);
// Starts a task on the runtime logging every line of one engine pipe (takes the fd).
void spawn_stream_logger(App& app, int fd, std::uint32_t pid, std::string label);
void spawn_local_runtime_monitor(App& app, std::uint32_t pid);
Task<void> stop_local_child(App& app, std::shared_ptr<EngineChild> child, std::string trigger);
Task<bool> wait_for_child_exit(App& app, std::shared_ptr<EngineChild> child, std::chrono::milliseconds timeout);
void force_kill_local_child(EngineChild& child);
void spawn_apply_selectors_after_start(App& app, ClientRef client);

// One output line as the loggers see it, terminal colour codes removed:
// none when it is not logged.
std::optional<std::string> engine_log_line(std::string_view raw);
// The log level of one cleaned output line: the engine's own level word
// (after its optional timestamp) decides; a line without one keeps the pipe's
// level (warn for "stderr", info otherwise).
spdlog::level::level_enum engine_line_level(std::string_view line, std::string_view label);

// ---- local proxy port ---------------------------------------------------

std::vector<std::uint16_t> mixed_port_candidates(std::uint16_t requested);
std::string listen_address_for(bool allow_lan);
std::expected<void, std::string> probe_mixed_port_candidate(std::uint16_t port, bool allow_lan);

struct MixedPortSelection {
    std::vector<std::pair<std::uint16_t, std::string>> attempts;
    std::uint16_t requested_port = 0;
    std::uint16_t selected_port = 0;
};
Result<MixedPortSelection> select_available_mixed_port(std::uint16_t requested_port, bool allow_lan);
// [(20808, "reason")] in the log's debug rendering.
std::string attempts_debug(const std::vector<std::pair<std::uint16_t, std::string>>& attempts);

// ---- the engine's companions --------------------------------------------

// True while the engine process the companion belongs to runs.
using EngineLives = std::function<bool()>;

// What runs beside an engine once it is up: the TUN recovery watchdog (a TUN
// runtime), the LAN address follower, the health observer with the network
// check, and the selector synchronisation.
struct EngineCompanions {
    ClientRef client;
    std::string profile_id;  // what a restart onto a new address list starts again
    std::string client_runtime_id;
    bool lan_sharing = false;
    bool tun_watchdog = false;
};
// Starts the companions of the engine process that is up now, the one place
// that does. Each ends when that process ends, whichever path ends it (a stop,
// a crash, a failed start's rollback, the client's exit); an earlier engine's
// companions end at once.
void start_engine_companions(App& app, EngineCompanions companions);
// The answer for the companions of the engine process that is up now.
EngineLives current_engine_lives(App& app);

void spawn_tun_recovery_watchdog(App& app, ClientRef client, EngineLives engine_lives);

// ---- status and selection ----------------------------------------------

// Body of "vpn:getStatus": reconciles the status with the engine really running.
Task<json> sync_vpn_runtime_status(App& app);

// A saved selection moves the running engine's selectors, and every switch
// closes the open connections; nothing to do while disconnected.
Task<Status> apply_selection_to_engine(App& app);
// After a saved setting that did not restart the engine (the language, the
// theme): such a setting moves no selector, so they move, and the open
// connections are closed, only where the engine stands elsewhere (one try:
// an engine that cannot say is switched).
Task<Status> apply_settings_to_engine(App& app);

}  // namespace ravu2::vpn_process
