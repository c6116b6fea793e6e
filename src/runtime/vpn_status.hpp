#pragma once
// The VPN status model: the one transition through which every change goes
// and the status value commands answer with.

#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::runtime {

// The single status transition. Emits "vpn:onStatus" and refreshes the tray
// when anything changed; keeps `runtime_connected` in line; resets traffic for
// every status but "connected". Never fails.
void set_vpn_status_with_connected_at_ms(App& app, const std::string& status, std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms = std::nullopt);

// {"activeMixedPort", "connectedAtMs", "detail", "state"}.
json current_vpn_status_value(BridgeState& state);

// "Disconnecting..." in the user's language.
std::string disconnecting_status_text(App& app);

}  // namespace ravu2::runtime
