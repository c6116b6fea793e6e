// Puts the neighbouring subsystems' operations into the runtime's service table.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "control_api/control_api.hpp"
#include "health_observer/health_observer.hpp"
#include "lan/lan.hpp"
#include "network_env/network_env.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/linux/tun_privileges.hpp"
#include "platform/system_proxy_guard.hpp"
#include "runtime/latency.hpp"
#include "runtime/neighbours.hpp"
#include "runtime/selectors.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "singbox/runtime_config_checks.hpp"
#include "singbox/start_diagnostics.hpp"
#include "singbox/start_files.hpp"
#include "core/atomic_file.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/services.hpp"
#include "vpn_process/vpn_process.hpp"
#include "core/text.hpp"

namespace ravu2::vpn_process {

namespace {

// Turns the JSON of the start sequence into the typed settings and selection the file preparation
// takes, then copies its result into the PreparedStart form.
Task<Result<PreparedStart>> prepare_start(App& app, ClientRef, const json& login_cache, const json& settings_json,
                                          const json& selection_json) {
    auto s = settings::normalize_settings_snapshot(&settings_json);
    // The port is taken from the raw JSON once more after normalising, so the port of this attempt
    // stands whatever normalisation made of it. The test accepts only a value stored as unsigned:
    // a port put into the JSON as a signed int is passed over and the normalised one stays.
    if (auto it = settings_json.find("mixedPort"); it != settings_json.end() && it->is_number_unsigned())
        s.mixed_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    auto sel = normalize_selection_snapshot(&selection_json);
    // The settings and the selection are moved in and must not be used after this call.
    auto files = co_await singbox::prepare_runtime_start_files(app, login_cache, std::move(s), std::move(sel));
    if (!files) co_return std::unexpected(files.error());
    PreparedStart p;
    p.binary_path = files->binary_path;
    p.config_text = files->config_text;
    p.config_path = files->config_path;
    p.has_tun_inbound = files->has_tun_inbound;
    p.has_mixed_inbound = files->has_mixed_inbound;
    co_return p;
}

Task<void> start_diagnostics(App& app, const PreparedStart& p) {
    co_await singbox::log_runtime_start_diagnostics(app, p.binary_path, p.config_path, p.config_text, p.proxy_mode);
}

// The client is taken by value so that this coroutine's frame owns a reference for the whole wait;
// the callee gets only a plain reference to the HttpClient. The selector and delay adapters below
// rely on the same arrangement.
Task<Status> control_api_ready(App& app, ClientRef client, EngineLiveness liveness) {
    co_return co_await control_api::wait_for_control_api_ready(app, *client, std::move(liveness));
}

Task<Result<bool>> apply_selectors(App& app, ClientRef client, std::string reason) {
    co_return co_await runtime::apply_selectors_from_state(app, *client, std::move(reason));
}

// The tag and the URL are owned strings, so a caller's temporary may end while the test is still
// waiting.
Task<std::optional<std::uint64_t>> outbound_delay(App& app, ClientRef client, std::string tag, std::string url,
                                                  std::uint64_t timeout_ms) {
    co_return co_await runtime::test_outbound_delay(app, *client, std::move(tag), std::move(url), timeout_ms);
}

Task<bool> physical_network_ready(App& app) { co_return co_await lan::is_physical_network_ready(app); }

// Goes straight to the engine of the pid file, unlike
// stop_privileged_tun_runtime_for_current_platform, which looks for an owned child first.
Task<Status> pid_file_engine_stop(App& app) { co_return co_await platform::linux::stop_runtime_only(app); }

// The platform parser takes ordered JSON, hence the conversion. A value it rejects becomes nullopt
// and the reason is dropped, so callers can't tell a malformed snapshot from a missing one.
std::optional<platform::SystemProxySnapshot> snapshot_of(const json& j) {
    auto s = platform::snapshot_from_json(ordered_json(j));
    if (!s) return std::nullopt;
    return *s;
}

}  // namespace

// Builds the table through which the runtime code reaches storage, status, proxy and platform
// operations. Entries translate between the JSON used by the start sequence and the typed values
// of the subsystems, and hold no state of their own: each call receives the App it works on.
RuntimeServices runtime_services() {
    RuntimeServices s;
    s.load_login_cache_raw = [](App& app) { return store::load_login_cache_raw(app); };
    // A load error is passed on unchanged; only a loaded value is turned into JSON. The selection
    // entry below does the same.
    s.load_settings = [](App& app) -> Result<json> {
        auto r = store::load_settings(app);
        if (!r) return std::unexpected(r.error());
        return settings::to_json(*r);
    };
    s.load_selection = [](App& app) -> Result<json> {
        auto r = store::load_selection(app);
        if (!r) return std::unexpected(r.error());
        return to_json(*r);
    };
    s.set_status = [](App& app, const std::string& state, std::optional<std::string> detail,
                      std::optional<std::uint64_t> at) {
        runtime::set_vpn_status_with_connected_at_ms(app, state, std::move(detail), at);
    };
    s.current_status_value = [](App& app) { return runtime::current_vpn_status_value(app.state()); };
    s.reset_traffic = [](App& app) { runtime::reset_traffic_snapshot(app.state()); };
    s.disconnecting_text = [](App& app) { return runtime::disconnecting_status_text(app); };
    // The coroutine entries are named functions, whose parameters live in the coroutine frame for
    // as long as the work is suspended.
    s.prepare_start_files = prepare_start;
    s.log_start_diagnostics = start_diagnostics;
    s.ensure_tun_inbound = [](const std::filesystem::path& p, bool tun) { return singbox::ensure_tun_inbound(p, tun); };
    s.ensure_system_proxy_inbound = [](const std::filesystem::path& p, bool tun, bool mixed) {
        return singbox::ensure_system_proxy_inbound(p, tun, mixed);
    };
    s.wait_for_control_api_ready = control_api_ready;
    s.apply_selectors_from_state = apply_selectors;
    s.test_outbound_delay = outbound_delay;
    // The state is reset before the spawn, so the new observer does not begin with what an earlier
    // one left and its own state is not wiped.
    s.reset_and_spawn_health_observer = [](App& app, ClientRef client) {
        health_observer::reset_health_observer_state();
        // The callback holds App by reference, so App must outlive the observer. It asks about the
        // active runtime at each call, which covers both an owned child and a privileged engine
        // known from the pid file.
        health_observer::spawn_health_observer(app, std::move(client),
                                               [&app] { return active_runtime_engine_running(app); });
    };
    // Drops the old snapshot before scheduling, for a fresh runtime. The entry after it schedules
    // the same check but keeps the snapshot, so the two are not interchangeable.
    s.reset_and_schedule_network_check = [](App& app, const std::string& id) {
        network_env::reset_network_env_snapshot();
        network_env::schedule_network_env_change_check(app, id);
    };
    s.schedule_network_check = [](App& app, const std::string& id) {
        network_env::schedule_network_env_change_check(app, id);
    };
    s.is_physical_network_ready = physical_network_ready;
    s.system_proxy_supported = [] { return platform::linux::system_proxy_supported(); };
    // A failed read is given as nullopt, without its error.
    s.current_system_proxy_state = []() -> std::optional<json> {
        auto snap = platform::linux::get_current_system_proxy_state();
        if (!snap) return std::nullopt;
        return json(platform::snapshot_to_json(*snap));
    };
    // A snapshot that does not parse answers false without asking the platform code.
    s.snapshot_has_expected_endpoint = [](const json& snap, const std::string& endpoint) {
        auto s = snapshot_of(snap);
        return s && platform::linux::snapshot_has_expected_endpoint(*s, endpoint);
    };
    s.ensure_guard_resolved_before_start = [](App& app) {
        return platform::ensure_linux_system_proxy_guard_resolved_before_start(app);
    };
    // An applied proxy that is absent and one that does not parse are both written as nullopt. The
    // order of the arguments matters: active_port and requested_port have the same type, so
    // swapping them would still compile.
    s.write_system_proxy_guard = [](App& app, const GuardWrite& g) {
        return platform::write_system_proxy_guard(app, g.active_port, g.requested_port, g.listen_address, g.runtime_pid,
                                        g.runtime_binary_path, g.runtime_started_at_ms, g.stage,
                                        snapshot_of(g.previous_proxy),
                                        g.applied_proxy ? snapshot_of(*g.applied_proxy) : std::nullopt);
    };
    s.ensure_tun_capabilities = [](App&, const std::filesystem::path& binary) {
        return platform::linux::ensure_tun_capabilities(binary);
    };
    s.remember_runtime_pid = [](App& app, std::uint32_t pid) { return platform::linux::remember_runtime_pid(app, pid); };
    s.clear_runtime_pid = [](App& app) { return platform::linux::clear_runtime_pid(app); };
    s.pid_file_runtime_is_running = [](App& app) { return platform::linux::LinuxRuntime().is_running(app); };
    s.pid_file_runtime_stop = pid_file_engine_stop;
    s.kill_stale_engines = [](App& app) { platform::linux::kill_stale_singbox_processes(app); };
    // The recorder is looked up at each event, not when the table is built, so one installed later
    // is still used. While none is set, events are dropped.
    s.record_timeline = [](const std::string& event, const json& fields) {
        if (auto& rec = runtime::neighbours().timeline_record) rec(event, fields);
    };
    return s;
}

}  // namespace ravu2::vpn_process
