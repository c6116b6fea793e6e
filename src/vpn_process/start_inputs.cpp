// The start sequence's view of the stores, start files, desktop proxy and
// observers.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn_process/start_inputs.hpp"

#include "health_observer/health_observer.hpp"
#include "network_env/network_env.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "singbox/start_diagnostics.hpp"
#include "singbox/start_files.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

// Turns a failed parse into none and drops the reason. The callers depend on that: the endpoint
// check then answers false, and the guard is written without that snapshot.
std::optional<platform::SystemProxySnapshot> snapshot_of(const json& j) {
    auto s = platform::snapshot_from_json(ordered_json(j));
    if (!s) return std::nullopt;
    return *s;
}

}  // namespace

// A failed load is passed on as an error and not replaced by defaults, so a start never runs on
// settings the user did not choose.
Result<json> settings_json(App& app) {
    auto r = store::load_settings(app);
    if (!r) return std::unexpected(r.error());
    return settings::to_json(*r);
}

Result<json> selection_json(App& app) {
    auto r = store::load_selection(app);
    if (!r) return std::unexpected(r.error());
    return to_json(*r);
}

Task<Result<PreparedStart>> prepare_start_files(App& app, const json& login_cache, const json& settings_json,
                                                const json& selection_json) {
    auto s = settings::normalize_settings_snapshot(&settings_json);
    // Put back after normalization so that the port just probed is the one in the configuration,
    // whatever normalization made of it: with 7890 saved and 7891 being tried, 7891 must come out.
    // The cast does not check the range; the start sequence passes a value that with_port wrote
    // from a 16-bit port.
    if (auto it = settings_json.find("mixedPort"); it != settings_json.end() && it->is_number_unsigned())
        s.mixed_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    auto sel = normalize_selection_snapshot(&selection_json);
    auto files = co_await singbox::prepare_runtime_start_files(app, login_cache, std::move(s), std::move(sel));
    if (!files) co_return std::unexpected(files.error());
    // proxy_mode is not set here; the start sequence fills it in before it logs the diagnostics.
    PreparedStart p;
    p.binary_path = files->binary_path;
    p.config_text = files->config_text;
    p.config_path = files->config_path;
    p.has_tun_inbound = files->has_tun_inbound;
    p.has_mixed_inbound = files->has_mixed_inbound;
    co_return p;
}

// Keeps references to app and p while suspended, so both must live until the task has ended.
Task<void> log_start_diagnostics(App& app, const PreparedStart& p) {
    co_await singbox::log_runtime_start_diagnostics(app, p.binary_path, p.config_path, p.config_text, p.proxy_mode);
}

void reset_and_spawn_health_observer(App& app, ClientRef client, std::function<bool()> engine_lives) {
    // Reset before the spawn, so the new observer does not begin with what was gathered about an
    // earlier engine. The callback below asks for the active runtime on each call and holds app by
    // reference, so app must outlive the observer.
    health_observer::reset_health_observer_state();
    health_observer::spawn_health_observer(app, std::move(client), [&app] { return active_runtime_engine_running(app); },
                                           std::move(engine_lives));
}

void reset_and_schedule_network_check(App& app, const std::string& client_runtime_id) {
    // The old snapshot is dropped first, so the check does not take a network change from before
    // this start for a new one.
    network_env::reset_network_env_snapshot();
    network_env::schedule_network_env_change_check(app, client_runtime_id);
}

// None means the desktop settings could not be read. The guard preparation then refuses to start,
// since there would be nothing to restore later.
std::optional<json> current_system_proxy_state() {
    auto snap = platform::linux::get_current_system_proxy_state();
    if (!snap) return std::nullopt;
    return json(platform::snapshot_to_json(*snap));
}

// An unreadable snapshot counts as not matching, so the start keeps polling and in the end rolls
// back instead of reporting a connection.
bool snapshot_has_expected_endpoint(const json& snapshot, const std::string& endpoint) {
    auto s = snapshot_of(snapshot);
    return s && platform::linux::snapshot_has_expected_endpoint(*s, endpoint);
}

// In the "preparing" stage applied_proxy is unset and goes out as none; the "active" write carries
// both snapshots. One that cannot be parsed also goes out as none, without an error from here.
Status write_system_proxy_guard(App& app, const GuardWrite& g) {
    return platform::write_system_proxy_guard(app, g.active_port, g.requested_port, g.listen_address, g.runtime_pid,
                                              g.runtime_binary_path, g.runtime_started_at_ms, g.stage,
                                              snapshot_of(g.previous_proxy),
                                              g.applied_proxy ? snapshot_of(*g.applied_proxy) : std::nullopt);
}

bool pid_file_engine_running(App& app) { return platform::linux::LinuxRuntime().is_running(app); }

}  // namespace ravu2::vpn_process
