#pragma once
// The VPN controller: the one writer of `BridgeState::vpn` (the connection
// with its phase, active runtime and engine process, the status the pages see,
// `runtime_connected`, the operation permit with its busy flag and waiter
// count, the operation epoch and the TUN watchdog's give-up counter). It holds
// no state of its own; make one where it is needed with `controller(app)`.
//
// Every phase change goes through one transition, which stores the phase and
// the pages' status together and announces the change. What the client finds
// out about engines (a start recorded its runtime, the engine process began or
// ended, the pid file names an engine of an earlier run) comes in as inputs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "vpn_process/operation_scope.hpp"

namespace ravu2::vpn_process {

enum class OperationKind { Start, Stop, Toggle, Restart };

// Who asked: a user request (pages, tray) advances the operation epoch and
// resets the TUN watchdog's give-up counter; automatic callers (watchdog,
// resume reconnect, exit, heartbeat) do neither.
enum class OperationTrigger { User, Automatic };

// How an operation waits for the runtime-operation permit: not at all (the
// default), as long as it takes (sign-out), or at most `limit`.
struct PermitWait {
    enum class Mode { Try, Wait, AtMost };
    Mode mode = Mode::Try;
    std::chrono::milliseconds limit{0};
    static PermitWait try_once() { return {}; }
    static PermitWait until_free() { return {Mode::Wait, {}}; }
    static PermitWait at_most(std::chrono::milliseconds limit) { return {Mode::AtMost, limit}; }
};

// What a status change does beside storing the status (only when something
// changed; an unchanged call only resets the traffic totals unless the status
// is "connected").
struct StatusEffects {
    std::optional<bool> runtime_connected;  // none: left as it is
    bool resets_traffic = false;
    bool refreshes_rule_sets = false;
    bool records_last_error = false;
    bool counts_crash_from_connected = false;  // when no user stop is under way
};
StatusEffects status_effects(VpnStatus next);

// The status the pages see for a phase.
VpnStatus status_of(ConnectionPhase phase);

class VpnController {
public:
    explicit VpnController(App& app) : app_(app), vpn_(app.state().vpn) {}

    // Enters the phase the status stands for (connecting: Starting). Emits
    // "vpn:onStatus" and refreshes the tray when anything changed, with the
    // effects of `status_effects`. Never fails.
    void set_vpn_status_with_connected_at_ms(VpnStatus status, std::optional<std::string> detail = std::nullopt,
                                             std::optional<std::uint64_t> connected_at_ms = std::nullopt);
    // Error with the refusal's message as the detail, keeping its code and details for the pages.
    void set_vpn_error(const AppError& cause);
    // Stopping: the pages go on seeing "connected", with `detail` (the stop's text).
    void stopping(std::string detail);

    // A start recorded its runtime.
    Status record_runtime(ActiveRuntime record);
    // The runtime is stopped or found gone.
    void forget_runtime();
    // The engine process this client started is recorded as its engine; a new
    // serial for its companions (an earlier engine's companions end).
    std::uint64_t engine_process_started();
    // That engine process ended (stopped, died, killed at exit): its companions end.
    void engine_process_ended();
    // What the pid file says of an engine this client did not start.
    void leftover_engine_seen(bool running);

    // The engine's control API answers (a start before it announces
    // "connected", or the reconciliation finding it): `runtime_connected` set.
    void engine_up();
    // The engine is down (stopped or found gone): `runtime_connected` cleared
    // and the traffic totals reset. True when it was up.
    bool engine_down();

    // A user request: the epoch advances; a non-stop resets the give-up counter.
    void note_user_request(OperationKind kind);
    // The watchdog's probes recovered: its give-up counter starts again.
    void reset_recovery_attempts();
    // One more recovery restart; answers its number (1 for the first).
    std::uint32_t count_recovery_attempt();

    // Takes the permit (with the busy flag) as `wait` says; none when it stayed
    // taken. While it waits, `permit_waiters()` counts it.
    Task<std::optional<VpnOperationScope>> take_permit(PermitWait wait);

private:
    // The one writer of the connection; keeps `runtime_connected` with it.
    bool change(const std::function<void(VpnConnection&)>& step);
    void set_engine_answers(bool answers);
    void transition(ConnectionPhase phase, std::optional<std::string> detail, std::optional<std::uint64_t> connected_at_ms,
                    std::optional<AppError> cause);

    App& app_;
    VpnControlState& vpn_;
};

inline VpnController controller(App& app) { return VpnController(app); }

}  // namespace ravu2::vpn_process
