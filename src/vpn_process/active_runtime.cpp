/*
 * Tells whether an engine is running by combining the recorded runtime, the child process this
 * client holds and the pid file. observe_engines feeds what it finds to the controller, then
 * returns the updated connection, from which is_managed_runtime_running decides.
 * active_runtime_engine_running changes no connection state and asks only the source that fits the
 * recorded runtime.
 */
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

std::string runtime_kind(const ActiveRuntime& record) {
    return record.privileged ? "privileged-tun" : "local-system-proxy";
}

Status set_active_runtime(App& app, ActiveRuntime record) { return controller(app).record_runtime(std::move(record)); }

void clear_active_runtime(App& app) { controller(app).forget_runtime(); }

std::optional<ActiveRuntime> active_runtime_snapshot(BridgeState& state) { return state.vpn.runtime().value_or(std::nullopt); }

bool is_local_runtime_process_running(BridgeState& state) {
    auto r = state.engine_child.with([](std::shared_ptr<EngineChild>& child) {
        if (!child) return false;
        auto polled = child->try_wait();
        // Running means the poll succeeded and brought no exit status; a failed poll counts as not
        // running.
        return polled.has_value() && !polled->has_value();
    });
    return r.value_or(false);
}

std::optional<VpnConnection> observe_engines(App& app) {
    auto vpn = controller(app);
    // A dead child's serial must be cleared first, because leftover_engine_seen accepts a leftover
    // only while the serial is 0.
    if (app.state().vpn.engine() != 0 && !is_local_runtime_process_running(app.state())) vpn.engine_process_ended();
    vpn.leftover_engine_seen(pid_file_engine_running(app));
    return app.state().vpn.connection();
}

bool is_managed_runtime_running(App& app) {
    const auto seen = observe_engines(app);
    // An unreadable connection counts as running.
    return !seen || seen->engine_answers || seen->engine != 0 || seen->leftover_engine;
}

bool active_runtime_engine_running(App& app) {
    auto record = active_runtime_snapshot(app.state());
    if (!record) return false;
    if (record->privileged) return pid_file_engine_running(app);
    return is_local_runtime_process_running(app.state());
}

}  // namespace ravu2::vpn_process
