#pragma once
// The tray's node cache (per package, from the login value) and the snapshot
// of everything the tray shows, captured afresh for every build and refresh.

#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace ravu2::tray {

struct TraySnapshot {
    VpnStatus status = VpnStatus::Disconnected;
    std::vector<TrayNodeOption> nodes;    // the chosen package's nodes
    std::optional<TrayNodeOption> selected_node;
    std::string locale;                   // the language setting as stored ("" follows the system)
    std::string mode_key = "mode.smart";  // one of the four known keys
    std::string proxy_mode = "tun";
    std::uint16_t mixed_port = 20808;
    bool vpn_on = false;
    bool toggle_in_flight = false;
};

// The nodes of one package object, in order; ids trimmed and unique (first wins).
std::vector<TrayNodeOption> nodes_for_package(const json* package);
// One entry per element of the login value's "packages" array.
std::vector<TrayPackageNodes> package_nodes_from_login_cache(const json* login);
// Replaces the node cache; does not redraw the tray.
Status update_cached_login_nodes(App& app, const json* login);
// Never fails: unreadable parts give their defaults.
TraySnapshot capture_tray_snapshot(App& app, BridgeState& state);

}  // namespace ravu2::tray
