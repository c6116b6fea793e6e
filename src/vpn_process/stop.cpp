// Every way the client brings a running engine down.

#include <spdlog/spdlog.h>

#include "platform/system_proxy_guard.hpp"

#include "platform/linux/runtime_pid.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

Task<Status> force_stop_local_runtime(App& app) {
    auto& st = app.state();
    std::shared_ptr<EngineChild> child;
    if (!st.engine_child.with([&](std::shared_ptr<EngineChild>& slot) { child = std::exchange(slot, nullptr); }))
        co_return std::unexpected(bridge_state_lock_error("vpnProcess"));
    if (!child) co_return Status{};
    co_await stop_local_child(app, child, "stop");
    (void)platform::linux::clear_runtime_pid(app);
    auto vpn = controller(app);
    vpn.engine_process_ended();
    vpn.engine_down();
    child->release();
    co_return Status{};
}

bool force_kill_owned_local_runtime(App& app) {
    std::shared_ptr<EngineChild> child;
    app.state().engine_child.with([&](std::shared_ptr<EngineChild>& slot) { child = std::exchange(slot, nullptr); });
    if (!child) return false;
    force_kill_local_child(*child);
    controller(app).engine_process_ended();
    child->release();
    return true;
}

Task<Status> stop_local_system_proxy_runtime(App& app) {
    if (auto r = co_await force_stop_local_runtime(app); !r) co_return r;
    if (auto r = platform::restore_system_proxy_from_guard(app); !r) co_return r;
    clear_active_runtime(app);
    co_return Status{};
}

Task<Status> stop_privileged_tun_runtime_for_current_platform(App& app) {
    if (is_local_runtime_process_running(app.state())) co_return co_await force_stop_local_runtime(app);
    auto stopped = co_await platform::linux::stop_runtime_only(app);
    if (stopped) controller(app).leftover_engine_seen(false);
    co_return stopped;
}

Task<Status> stop_active_runtime(App& app) {
    auto& st = app.state();
    st.runtime_generation.fetch_add(1);
    auto record = active_runtime_snapshot(st);
    if (record) {
        spdlog::info("event=client.runtime.stop clientRuntimeId={} runtimeKind={}", record->client_runtime_id,
                     runtime_kind(*record));
        if (record->privileged) {
            auto r = co_await stop_privileged_tun_runtime_for_current_platform(app);
            if (r) clear_active_runtime(app);
            co_return r;
        }
        co_return co_await stop_local_system_proxy_runtime(app);
    }
    const VpnConnection seen = observe_engines(app).value_or(VpnConnection{});
    if (seen.engine != 0) co_return co_await stop_local_system_proxy_runtime(app);
    // An engine known only from the pid file (an earlier run) is stopped too,
    // never left running beside a new one.
    if (seen.engine_answers || seen.leftover_engine) {
        auto r = co_await stop_privileged_tun_runtime_for_current_platform(app);
        if (r) clear_active_runtime(app);
        co_return r;
    }
    co_return Status{};
}

Task<Result<json>> stop_vpn_runtime_inner(App& app, EngineUp engine) {
    auto& st = app.state();
    auto vpn = controller(app);
    st.runtime_generation.fetch_add(1);
    st.user_stop_requested = true;
    // The disconnecting transition belongs to a running engine only; with
    // nothing running, "connected" would be announced with a fresh connected time.
    if (engine == EngineUp::Known || st.vpn.runtime_connected()) vpn.stopping(runtime::disconnecting_status_text(app));
    auto r = co_await stop_active_runtime(app);
    // The status changes while the user stop is still marked, so the end of
    // the connection is not counted as a crash.
    if (r) {
        st.active_config_text.set(std::nullopt);
        vpn.engine_down();
        vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
        st.user_stop_requested = false;
        co_return runtime::current_vpn_status_value(app.state());
    }
    vpn.set_vpn_error(r.error());
    st.user_stop_requested = false;
    co_return std::unexpected(r.error());
}

}  // namespace ravu2::vpn_process
