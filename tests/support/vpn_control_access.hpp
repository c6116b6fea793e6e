#pragma once
// Puts the VPN controller's state where a test needs it without going through
// the controller: a status set without its announcement, a runtime recorded
// without a start, a permit held as a running operation would hold it, a
// broken status or connection slot.

#include <ostream>

#include "app/bridge_state.hpp"

namespace ravu2 {

struct VpnControlTestAccess {
    static Guarded<VpnStatusSnapshot>& status(BridgeState& s) { return s.vpn.status_; }
    static void set_status(BridgeState& s, VpnStatus status) {
        s.vpn.status_.with([&](VpnStatusSnapshot& v) { v.status = status; });
    }
    static Guarded<VpnConnection>& connection(BridgeState& s) { return s.vpn.connection_; }
    static void set_runtime(BridgeState& s, std::optional<ActiveRuntime> runtime) {
        s.vpn.connection_.with([&](VpnConnection& c) { c.runtime = std::move(runtime); });
    }
    static AsyncPermit& permit(BridgeState& s) { return s.vpn.permit_; }
    static void set_runtime_connected(BridgeState& s, bool up) {
        s.vpn.connection_.with([&](VpnConnection& c) { c.engine_answers = up; });
        s.vpn.runtime_connected_.store(up);
    }
    static void set_busy(BridgeState& s, bool busy) { s.vpn.busy_.store(busy); }
    static void set_recovery_attempts(BridgeState& s, std::uint32_t n) { s.vpn.recovery_attempts_.store(n); }
};

// Test messages name the status by its text.
inline std::ostream& operator<<(std::ostream& out, VpnStatus status) { return out << vpn_status_text(status); }

}  // namespace ravu2
