// One runtime operation at a time: start, stop, toggle and restart.

#include <spdlog/spdlog.h>


#include "runtime/selectors.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

// The one source of this error: a permit that cannot be had and a Restart sent down the wrong path
// answer with the same code.
AppError operation_in_progress_error() {
    return app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress");
}

namespace {

AppError in_progress_error() { return operation_in_progress_error(); }

}  // namespace

// Starts only when observe_engines gives an answer and that answer holds no engine. An empty
// answer counts as an engine that may be up, so it goes to the stop, never to a second start. Runs
// while the caller holds the permit, hence the inner start and stop, which leave the permit to the
// caller.
Task<Result<json>> toggle_vpn_runtime_inner(App& app, ClientRef client, std::string profile_id) {
    const auto connection = observe_engines(app);
    const bool starts = connection && !connection->holds_engine();
    if (starts) {
        spdlog::info("[vpn] toggle resolved action=start activeRuntime=false");
        co_return co_await start_vpn_runtime_inner(app, std::move(client), std::move(profile_id));
    }
    spdlog::info("[vpn] toggle resolved action=stop activeRuntime=true");
    // An engine is up even when the status does not say so (one known only
    // from the pid file): the stop shows it going down.
    co_return co_await stop_vpn_runtime_inner(app, EngineUp::Known);
}

Task<Result<json>> with_operation(App& app, OperationKind kind, OperationTrigger trigger, OperationBody body,
                                  PermitWait wait) {
    auto vpn = controller(app);
    // Noted even when the operation is refused: a stop the user asked for while
    // an automatic reconnect holds the permit still ends that reconnect.
    if (trigger == OperationTrigger::User) vpn.note_user_request(kind);
    // The scope lives in this coroutine's frame, so the permit and the busy flag stay taken until
    // the body has finished or thrown.
    auto scope = co_await vpn.take_permit(wait);
    // The body has not been called at this point, so a refusal leaves engine and status as they
    // were.
    if (!scope) co_return std::unexpected(in_progress_error());
    co_return co_await body();
}

namespace {

// Maps Start, Stop and Toggle to the inner functions. Restart is not carried out here: it drops
// out of the switch to the in-progress error, because a restart must report which stage failed and
// goes through restart_vpn_runtime.
Task<Result<json>> run_operation_body(App& app, ClientRef client, VpnRuntimeOperation operation) {
    switch (operation.kind) {
        case OperationKind::Start:
            spdlog::info("[vpn] operation=start profile={}", operation.profile_id);
            co_return co_await start_vpn_runtime_inner(app, std::move(client), std::move(operation.profile_id));
        case OperationKind::Stop:
            spdlog::info("[vpn] operation=stop");
            co_return co_await stop_vpn_runtime_inner(app);
        case OperationKind::Toggle:
            spdlog::info("[vpn] operation=toggle profile={}", operation.profile_id);
            co_return co_await toggle_vpn_runtime_inner(app, std::move(client), std::move(operation.profile_id));
        case OperationKind::Restart:
            break;
    }
    co_return std::unexpected(in_progress_error());
}

}  // namespace

Task<Result<json>> run_vpn_runtime_operation(App& app, ClientRef client, VpnRuntimeOperation operation,
                                             OperationTrigger trigger) {
    // The kind is copied out while the operation is still whole, as the lambda moves the operation
    // away. The lambda is no coroutine itself: it only creates the task, whose by-value parameters
    // take over client and operation, and the captured references point into this frame, which
    // stays alive until with_operation is done.
    const auto kind = operation.kind;
    co_return co_await with_operation(app, kind, trigger, [&app, &client, &operation] {
        return run_operation_body(app, std::move(client), std::move(operation));
    });
}

namespace {

Task<Result<json>> logout_stop(App& app) {
    spdlog::info("[vpn] operation=stop trigger=logout");
    co_return co_await stop_vpn_runtime_inner(app);
}

// The restart's two steps; `failed_stage` names the step that failed.
Task<Result<json>> restart_steps(App& app, ClientRef client, std::string profile_id, std::string& failed_stage) {
    spdlog::info("[vpn] operation=restart profile={}", profile_id);
    // Written before each step and not after it, so on an error or an exception the caller's
    // string already names the step that was under way.
    failed_stage = "stop";
    // A failed stop ends the restart: starting now could put a second engine beside one that is
    // still up.
    if (auto stopped = co_await stop_vpn_runtime_inner(app); !stopped) co_return std::unexpected(stopped.error());
    failed_stage = "start";
    co_return co_await start_vpn_runtime_inner(app, std::move(client), std::move(profile_id));
}

}  // namespace

// Waits for the permit without a limit instead of being refused, so a logout during a start runs
// its stop once that start is over. The Automatic trigger keeps it from being noted as a user
// request.
Task<Result<json>> stop_vpn_runtime_for_logout(App& app) {
    co_return co_await with_operation(app, OperationKind::Stop, OperationTrigger::Automatic,
                                      [&app] { return logout_stop(app); }, PermitWait::until_free());
}

namespace {

// The result of the stop is dropped on purpose: the follow-up and the final status must come even
// when the stop failed. The empty object returned makes a missing permit the one error that
// stop_for_enforcement can see.
Task<Result<json>> enforcement_steps(App& app, EnforcementStop& stop) {
    (void)co_await stop_vpn_runtime_inner(app);
    if (stop.after_stop) co_await stop.after_stop();
    // Set last, so the enforcement reason is what remains visible after the stop and the callback
    // have done their work.
    if (stop.error) controller(app).set_vpn_error(*stop.error);
    else controller(app).set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
    co_return json{};
}

}  // namespace

Task<bool> stop_for_enforcement(App& app, EnforcementStop stop, std::chrono::milliseconds wait) {
    auto done = co_await with_operation(app, OperationKind::Stop, OperationTrigger::Automatic,
                                        [&app, &stop] { return enforcement_steps(app, stop); },
                                        PermitWait::at_most(wait));
    // True means the permit came within the wait and the steps ran; it does not say that the
    // engine went down. False means nothing was done.
    co_return done.has_value();
}

Task<std::expected<json, RestartFailure>> restart_vpn_runtime(App& app, ClientRef client, std::string profile_id) {
    // Refused at once: the stop is the stage that could not run.
    std::string failed_stage = "stop";
    auto r = co_await with_operation(app, OperationKind::Restart, OperationTrigger::Automatic,
                                     [&app, &client, &profile_id, &failed_stage] {
                                         // failed_stage is passed by reference down to
                                         // restart_steps, so its last value can be read here after
                                         // the body is gone.
                                         return restart_steps(app, std::move(client), std::move(profile_id), failed_stage);
                                     });
    if (!r) co_return std::unexpected(RestartFailure{failed_stage, r.error()});
    co_return *r;
}

// Restarts the engine so that it picks up saved settings. With no changed field, or no connected
// runtime, there is nothing to restart and the answer is success. The settings are already saved
// by now, so each error says that only the restart failed.
Task<Status> restart_after_settings_change(App& app, std::vector<std::string> changed_fields) {
    auto& st = app.state();
    if (changed_fields.empty() || !st.vpn.runtime_connected()) co_return Status{};
    auto record = st.vpn.runtime();
    if (!record)
        co_return std::unexpected(app_error("SETTINGS_RUNTIME_RESTART_FAILED", "Settings saved, but VPN restart failed",
                                            json{{"reason", "Failed to access active VPN runtime state"}}));
    // The record has two layers: the outer one is missing when the state could not be read,
    // handled above, and the inner one is empty when no runtime is recorded, in which case the
    // profile is "default".
    const std::string profile = *record ? (*record)->profile : std::string("default");
    auto r = co_await restart_vpn_runtime(app, st.http_client, profile);
    if (r) co_return Status{};
    // Only a failed start is logged here; a failed stop or a refused permit reaches the caller
    // through the error's "stage" and "reason" alone.
    if (r.error().stage == "start")
        spdlog::warn("[vpn] Failed to restart VPN runtime after settings update: {}", to_debug_string(r.error().error));
    co_return std::unexpected(app_error("SETTINGS_RUNTIME_RESTART_FAILED", "Settings saved, but VPN restart failed",
                                        json{{"reason", r.error().error.message}, {"stage", r.error().stage}}));
}

// Acts on the running engine through its selectors, without a restart and without taking the
// operation permit here. The value of a successful switch is dropped; the caller learns only
// success or the error.
Task<Status> apply_selection_to_engine(App& app) {
    auto r = co_await runtime::switch_selectors_to_saved_choice(app, *app.state().http_client, "selection:set");
    if (!r) co_return std::unexpected(r.error());
    co_return Status{};
}

Task<Status> apply_settings_to_engine(App& app) {
    auto r = co_await runtime::move_selectors_standing_elsewhere(app, *app.state().http_client, "settings:set");
    if (!r) co_return std::unexpected(r.error());
    co_return Status{};
}

}  // namespace ravu2::vpn_process
