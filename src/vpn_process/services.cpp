#include "vpn_process/services.hpp"
#include "core/text.hpp"

#include <spdlog/spdlog.h>

namespace ravu2::vpn_process {

namespace {

AppError unavailable(const char* what) {
    return app_error("RUNTIME_SERVICE_UNAVAILABLE", std::string("Runtime service is not available: ") + what);
}

// Plain functions, not lambda coroutines: g++ 12 mishandles by-value
// parameters of coroutine lambdas.
Task<Result<PreparedStart>> no_start_files(App&, ClientRef, const json&, const json&, const json&) {
    co_return std::unexpected(unavailable("start files"));
}
Task<void> no_diagnostics(App&, const PreparedStart&) { co_return; }
Task<Status> no_control_api(App&, ClientRef, EngineLiveness) { co_return std::unexpected(unavailable("control API")); }
Task<Result<bool>> no_selectors(App&, ClientRef, std::string) { co_return false; }
Task<std::optional<std::uint64_t>> no_delay(App&, ClientRef, std::string, std::string, std::uint64_t) {
    co_return std::nullopt;
}
Task<Status> no_pid_file_engine(App&) { co_return Status{}; }
Task<bool> network_assumed_ready(App&) { co_return true; }

RuntimeServices fallback_services() {
    RuntimeServices s;
    s.load_login_cache_raw = [](App&) -> Result<std::optional<json>> { return std::unexpected(unavailable("login cache")); };
    s.load_settings = [](App&) -> Result<json> { return json{{"proxyMode", "system-proxy"}, {"mixedPort", 20808}, {"allowLan", false}}; };
    s.load_selection = [](App&) -> Result<json> { return json{{"modeKey", "mode.smart"}, {"nodeId", nullptr}, {"productSid", nullptr}}; };
    s.set_status = [](App& app, const std::string& state, std::optional<std::string> detail,
                      std::optional<std::uint64_t> connected_at) {
        auto& st = app.state();
        st.vpn_status.with([&](VpnStatusSnapshot& v) {
            v.status = state;
            v.detail = detail;
            if (state == "connected") v.connected_at_ms = connected_at ? connected_at : v.connected_at_ms ? v.connected_at_ms : std::optional(now_ms_u64());
            else v.connected_at_ms = connected_at;
        });
        st.runtime_connected = state == "connected";
        app.emit("vpn:onStatus", json{{"state", state}, {"detail", detail ? json(*detail) : json(nullptr)}, {"ts", now_ms_u64()}});
    };
    s.current_status_value = [](App& app) {
        auto v = app.state().vpn_status.get().value_or(VpnStatusSnapshot{});
        auto rt = app.state().active_runtime.get().value_or(std::nullopt);
        return json{{"state", v.status},
                    {"detail", v.detail ? json(*v.detail) : json(nullptr)},
                    {"connectedAtMs", v.connected_at_ms ? json(*v.connected_at_ms) : json(nullptr)},
                    {"activeMixedPort", rt ? json(rt->mixed_port) : json(nullptr)}};
    };
    s.reset_traffic = [](App& app) { app.state().traffic_snapshot.set(TrafficSnapshot{0, 0, now_ms_u64()}); };
    s.disconnecting_text = [](App&) { return std::string("Disconnecting..."); };
    s.prepare_start_files = no_start_files;
    s.log_start_diagnostics = no_diagnostics;
    s.ensure_tun_inbound = [](const std::filesystem::path& path, bool has_tun) -> Status {
        if (has_tun) return {};
        return fail("TUN_CONFIG_REQUIRED", "Privileged TUN runtime requires a TUN inbound.",
                    json{{"configPath", path_to_string(path)}});
    };
    s.ensure_system_proxy_inbound = [](const std::filesystem::path& path, bool has_tun, bool has_mixed) -> Status {
        if (has_tun)
            return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config must not contain a TUN inbound.",
                        json{{"configPath", path_to_string(path)}});
        if (!has_mixed)
            return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config requires a mixed inbound.",
                        json{{"configPath", path_to_string(path)}});
        return {};
    };
    s.wait_for_control_api_ready = no_control_api;
    s.apply_selectors_from_state = no_selectors;
    s.test_outbound_delay = no_delay;
    s.reset_and_spawn_health_observer = [](App&, ClientRef) {};
    s.reset_and_schedule_network_check = [](App&, const std::string&) {};
    s.schedule_network_check = [](App&, const std::string&) {};
    s.is_physical_network_ready = network_assumed_ready;
    s.system_proxy_supported = [] { return false; };
    s.current_system_proxy_state = []() -> std::optional<json> { return std::nullopt; };
    s.snapshot_has_expected_endpoint = [](const json&, const std::string&) { return false; };
    s.ensure_guard_resolved_before_start = [](App&) -> Status { return {}; };
    s.write_system_proxy_guard = [](App&, const GuardWrite&) -> Status { return std::unexpected(unavailable("guard")); };
    s.ensure_tun_capabilities = [](App&, const std::filesystem::path& p) -> Result<std::filesystem::path> { return p; };
    s.remember_runtime_pid = [](App&, std::uint32_t) -> Status { return {}; };
    s.clear_runtime_pid = [](App&) -> Status { return {}; };
    s.pid_file_runtime_is_running = [](App&) { return false; };
    s.pid_file_runtime_stop = no_pid_file_engine;
    s.kill_stale_engines = [](App&) {};
    s.record_timeline = [](const std::string&, const json&) {};
    return s;
}

}  // namespace

RuntimeServices& services() {
    static RuntimeServices s = fallback_services();
    return s;
}

}  // namespace ravu2::vpn_process
