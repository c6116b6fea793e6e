#pragma once
// The VPN status value commands answer with. The status itself changes only
// through vpn_process::VpnController.

#include <string>

#include "app/app.hpp"

namespace ravu2::runtime {

// {"activeMixedPort", "connectedAtMs", "detail", "state"}.
json current_vpn_status_value(BridgeState& state);

// The active runtime's local proxy port; null without one.
json active_mixed_port_value(BridgeState& state);

// "Disconnecting..." in the user's language.
std::string disconnecting_status_text(App& app);

}  // namespace ravu2::runtime
