#pragma once
// The VPN controller: the one writer of `BridgeState::vpn` (the status,
// `runtime_connected`, the operation permit with its busy flag and waiter
// count, the operation epoch and the TUN watchdog's give-up counter). It holds
// no state of its own; make one where it is needed with `controller(app)`.

#include <chrono>
#include <cstdint>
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

class VpnController {
public:
    explicit VpnController(App& app) : app_(app), vpn_(app.state().vpn) {}

    // The single status transition. Emits "vpn:onStatus" and refreshes the
    // tray when anything changed, with the effects of `status_effects`.
    // Never fails.
    void set_vpn_status_with_connected_at_ms(VpnStatus status, std::optional<std::string> detail = std::nullopt,
                                             std::optional<std::uint64_t> connected_at_ms = std::nullopt);
    // "error" with the refusal's message as the detail, keeping its code and details for the pages.
    void set_vpn_error(const AppError& cause);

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
    void transition(VpnStatus status, std::optional<std::string> detail, std::optional<std::uint64_t> connected_at_ms,
                    std::optional<AppError> cause);

    App& app_;
    VpnControlState& vpn_;
};

inline VpnController controller(App& app) { return VpnController(app); }

}  // namespace ravu2::vpn_process
