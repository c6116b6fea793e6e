#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

std::string runtime_kind(const ActiveRuntime& record) {
    return record.privileged ? "privileged-tun" : "local-system-proxy";
}

Status set_active_runtime(BridgeState& state, ActiveRuntime record) {
    if (!state.active_runtime.set(std::move(record))) return std::unexpected(bridge_state_lock_error("activeRuntime"));
    return {};
}

void clear_active_runtime(BridgeState& state) { state.active_runtime.set(std::nullopt); }

std::optional<ActiveRuntime> active_runtime_snapshot(BridgeState& state) {
    auto v = state.active_runtime.get();
    if (!v) return std::nullopt;
    return *v;
}

bool is_local_runtime_process_running(BridgeState& state) {
    auto r = state.engine_child.with([](std::shared_ptr<EngineChild>& child) {
        if (!child) return false;
        auto polled = child->try_wait();
        return polled.has_value() && !polled->has_value();
    });
    return r.value_or(false);
}

bool is_managed_runtime_running(App& app) {
    auto& st = app.state();
    if (st.vpn.runtime_connected()) return true;
    if (is_local_runtime_process_running(st)) return true;
    return pid_file_engine_running(app);
}

bool active_runtime_engine_running(App& app) {
    auto record = active_runtime_snapshot(app.state());
    if (!record) return false;
    if (record->privileged) return pid_file_engine_running(app);
    return is_local_runtime_process_running(app.state());
}

}  // namespace ravu2::vpn_process
