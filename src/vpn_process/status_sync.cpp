// "vpn:getStatus": the status reconciled with the engine really running.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <spdlog/spdlog.h>

#include "control_api/control_api.hpp"
#include "platform/system_proxy_guard.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

using runtime::current_vpn_status_value;

namespace {

// An engine named by the pid file that answers an older secret: a leftover of an earlier run.
Task<Result<json>> stop_stale_engine(App& app) {
    // Tries this process's own child first and turns to the engine named by the pid file only when
    // no such child runs.
    auto stopped = co_await stop_privileged_tun_runtime_for_current_platform(app);
    // A failed stop is only logged and the body still succeeds, so the error branch in the caller
    // is left to with_operation, such as a refused permit.
    if (!stopped)
        spdlog::warn("[vpn] Failed to stop stale managed runtime after Control API auth mismatch: {}",
                     to_debug_string(stopped.error()));
    auto vpn = controller(app);
    vpn.engine_down();
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
    co_return json{};
}

}  // namespace

// Decides by the cheapest evidence first: a running operation, then this process's own child, then
// the Control API. Whichever branch is taken, the answer is read from the state afterwards, so it
// includes what the branch has just changed.
Task<json> sync_vpn_runtime_status(App& app) {
    BridgeState& state = app.state();
    auto vpn = controller(app);
    // An operation in progress sets the status itself; reconciling now could overwrite its
    // intermediate state with a guess.
    if (state.vpn.busy()) co_return current_vpn_status_value(state);

    auto record = active_runtime_snapshot(state);
    // An unprivileged runtime is a child of this process, so whether that child runs settles the
    // matter without a Control API probe.
    if (record && !record->privileged) {
        if (is_local_runtime_process_running(state)) {
            vpn.engine_up();
            vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
        } else {
            // The end of the process is recorded and the runtime forgotten before the proxy is
            // restored. A failed restore is only logged, so the status still reaches disconnected.
            vpn.engine_process_ended();
            vpn.forget_runtime();
            if (auto restored = platform::restore_system_proxy_from_guard(app); !restored)
                spdlog::warn("[vpn] Failed to clear stale system proxy guard: {}", to_debug_string(restored.error()));
            vpn.engine_down();
            vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
        }
        co_return current_vpn_status_value(state);
    }

    // A broken connection slot reads as an empty connection and falls through to the last branch.
    const VpnConnection seen = observe_engines(app).value_or(VpnConnection{});
    if (seen.engine_answers || seen.engine != 0 || seen.leftover_engine) {
        auto client = state.http_client;
        auto match = co_await control_api::probe_control_api_secrets(app, *client);
        // Only an engine that accepts the current secret is reported as connected.
        if (match == control_api::SecretMatch::Current) {
            vpn.engine_up();
            vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
        } else if (match == control_api::SecretMatch::None) {
            // Silence is no proof that the engine is a leftover: report it, keep it.
            spdlog::warn("[vpn] Managed runtime did not answer the Control API; leaving it running");
        } else if (seen.runtime || seen.engine != 0) {
            spdlog::warn("[vpn] Runtime answered an older Control API secret but belongs to this process; leaving it running");
        } else if (auto stopped = co_await with_operation(app, OperationKind::Stop, OperationTrigger::Automatic,
                                                          [&app] { return stop_stale_engine(app); });
                   !stopped) {
            spdlog::info("[vpn] Stale runtime left for later: a runtime operation is in progress");
        }
        co_return current_vpn_status_value(state);
    }

    // Disconnected is published only if the connection was recorded as up and engine_down()
    // returned true, so repeated status requests while disconnected announce nothing here.
    if (state.vpn.runtime_connected() && vpn.engine_down()) vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
    co_return current_vpn_status_value(state);
}

}  // namespace ravu2::vpn_process
