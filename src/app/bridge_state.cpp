/*
 * Starts the shared state with its HTTP client and a first traffic reading, and copies out the
 * running configuration's text.
 */
#include "app/bridge_state.hpp"

namespace ravu2 {

BridgeState::BridgeState() : http_client(std::make_shared<const HttpClient>()) {
    // Zero totals are stamped with the present time, so readers find a real timestamp before any
    // traffic is measured.
    traffic_snapshot.set(TrafficSnapshot{0, 0, now_ms_u64()});
}

AppError bridge_state_lock_error(std::string_view state) {
    return app_error("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access Tovan bridge state",
                     json{{"state", std::string(state)}});
}

std::optional<std::string> active_runtime_config(BridgeState& state) {
    auto v = state.active_config_text.get();
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace ravu2
