#pragma once
// The single shared, in-memory application state. Each slot belongs to the
// subsystem whose logic reads and writes it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_error.hpp"
#include "async/executor.hpp"
#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/guarded.hpp"
#include "core/json_values.hpp"
#include "http/http_client.hpp"
#include "app/tray_facility.hpp"
#include "app/vpn_control.hpp"

namespace ravu2 {

struct SingboxDownloadStatus {
    bool is_downloading = false;
};

struct TrafficSnapshot {
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
    std::uint64_t timestamp_ms = 0;
};

// One node as the tray offers it: trimmed id (unique in its package), trimmed
// name (the id when blank), upper-cased country when given.
struct TrayNodeOption {
    std::string id;
    std::string name;
    std::optional<std::string> country;

    bool operator==(const TrayNodeOption&) const = default;
};

// The nodes of one package of the signed-in account.
struct TrayPackageNodes {
    std::optional<std::int64_t> sid;
    std::vector<TrayNodeOption> nodes;

    bool operator==(const TrayPackageNodes&) const = default;
};

namespace discord_presence {
struct WorkerThread;
struct CommandSender;
}  // namespace discord_presence

// Owned by the VPN runtime; the state only keeps the handle.
struct EngineChild;

struct BridgeState {
    BridgeState();

    Guarded<bool> startup_auto_refresh_consumed{false};
    Guarded<SingboxDownloadStatus> singbox_download_status;
    Guarded<std::map<std::string, TrayImage>> tray_icon_cache;
    Guarded<std::shared_ptr<const TrayMenu>> tray_menu;
    Guarded<std::vector<TrayPackageNodes>> tray_package_nodes;
    Guarded<std::monostate> tray_refresh_lock;
    // The connection with the active runtime, the status, the operation permit
    // and what goes with them; written only by vpn_process::VpnController.
    VpnControlState vpn;
    std::atomic<std::uint64_t> tun_watchdog_generation{0};
    std::atomic<std::uint64_t> runtime_generation{0};
    std::atomic<bool> tray_toggle_in_flight{false};
    std::atomic<bool> user_stop_requested{false};
    Guarded<std::shared_ptr<EngineChild>> engine_child;
    Guarded<TrafficSnapshot> traffic_snapshot;
    std::atomic<bool> quitting{false};
    std::atomic<std::uint8_t> exit_phase{0};
    std::atomic<bool> main_close_pending{false};
    std::atomic<bool> main_window_creating{false};
    Guarded<std::shared_ptr<discord_presence::WorkerThread>> presence_thread;
    Guarded<std::shared_ptr<discord_presence::CommandSender>> presence_sender;
    const std::shared_ptr<const HttpClient> http_client;
    Guarded<std::optional<std::string>> active_config_text;
    std::atomic<std::uint32_t> crash_count{0};
    Guarded<std::optional<std::string>> last_vpn_error;
    Guarded<std::shared_ptr<std::atomic<bool>>> update_download;
    std::atomic<std::uint64_t> update_generation{0};
    std::atomic<std::uint64_t> update_task_id{0};
    AsyncPermit update_download_lock;
    Guarded<std::map<std::string, std::optional<std::uint64_t>>> node_latency_cache;
    std::atomic<std::uint64_t> proxied_upload_total{0};
    std::atomic<std::uint64_t> proxied_download_total{0};
    Guarded<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>> connection_byte_counters;
    Guarded<std::string> inspector_tab{"connections"};
    std::atomic<std::uint64_t> connections_monitor_generation{0};
    // Delivery position of the newest monitor start or stop that was applied
    // (see connections::start_monitor); its lock orders start against stop.
    Guarded<std::uint64_t> connections_monitor_newest_call{0};
    // Counts the pages' calls in the order the shell delivered them
    // (IpcInvokeRequest::arrival).
    std::atomic<std::uint64_t> ipc_arrival_sequence{0};
    std::atomic<bool> installer_launch_in_progress{false};
    std::atomic<bool> auto_reconnect_in_progress{false};
    std::atomic<bool> inspector_window_creating{false};
    std::atomic<bool> connections_monitor_running{false};
    AsyncPermit selector_switch_lock;
};

AppError bridge_state_lock_error(std::string_view state);

// Copy of the running engine's configuration text; none when absent or broken.
std::optional<std::string> active_runtime_config(BridgeState& state);


}  // namespace ravu2
