/*
 * Keeps the tray's node lists and gathers what the menu, tooltip and icon are drawn from. A login
 * value is parsed into one node list per package and replaces the cached lists as a whole. A
 * snapshot later reads settings and selection from the store, picks one package from the cache and
 * adds the VPN status. It holds copies, so it can be used after the cache has changed.
 */
#include "tray/tray_state.hpp"

#include <set>

#include "core/json_values.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "store/settings_store.hpp"
#include "core/text.hpp"

namespace ravu2::tray {
namespace {

std::optional<std::string> non_blank_string(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string text = trim(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
}

// A matching sid wins even when that package has no nodes; otherwise the first package with nodes
// is taken, then simply the first. With sid 1 (no nodes) and sid 2 (three nodes), a stored 1 gives
// the first, a stored 9 the second. The pointer leads into the vector, so it may be used only
// while the cache is held.
const TrayPackageNodes* choose_package(const std::vector<TrayPackageNodes>& packages,
                                       const std::optional<std::int64_t>& product_sid) {
    if (product_sid) {
        for (const auto& p : packages)
            if (p.sid && *p.sid == *product_sid) return &p;
    }
    for (const auto& p : packages)
        if (!p.nodes.empty()) return &p;
    return packages.empty() ? nullptr : &packages.front();
}

std::string known_mode_key(const std::string& key) {
    if (key == "mode.split" || key == "mode.direct" || key == "mode.global") return key;
    return "mode.smart";
}

}  // namespace

std::vector<TrayNodeOption> nodes_for_package(const json* package) {
    std::vector<TrayNodeOption> out;
    if (package == nullptr) return out;
    const json* nodes = json_member(*package, "node");
    if (nodes == nullptr || !nodes->is_array()) return out;
    std::set<std::string, std::less<>> seen;
    for (const auto& node : *nodes) {
        if (!node.is_object()) continue;
        auto id = non_blank_string(json_member(node, "id"));
        // The id is already trimmed, so " a" and "a" are duplicates and the second node is
        // dropped.
        if (!id || !seen.insert(*id).second) continue;
        TrayNodeOption option;
        // The name falls back to the id, so it must be read before the id is moved away.
        option.name = non_blank_string(json_member(node, "name")).value_or(*id);
        option.id = std::move(*id);
        if (auto country = non_blank_string(json_member(node, "country"))) option.country = to_upper_unicode(*country);
        out.push_back(std::move(option));
    }
    return out;
}

std::vector<TrayPackageNodes> package_nodes_from_login_cache(const json* login) {
    std::vector<TrayPackageNodes> out;
    if (login == nullptr) return out;
    const json* packages = json_member(*login, "packages");
    if (packages == nullptr || !packages->is_array()) return out;
    for (const auto& package : *packages) {
        out.push_back(TrayPackageNodes{normalize_product_sid_from_value(package.is_object() ? json_member(package, "sid") : nullptr),
                                       nodes_for_package(&package)});
    }
    return out;
}

// A null login, or one without a "packages" array, gives an empty list and so clears the cache.
Status update_cached_login_nodes(App& app, const json* login) {
    auto next = package_nodes_from_login_cache(login);
    if (!app.state().tray_package_nodes.set(std::move(next)))
        return fail("TOVAN_BRIDGE_STATE_LOCK_FAILED", "Failed to access tray package nodes state",
                    json{{"state", "trayPackageNodes"}});
    return {};
}

TraySnapshot capture_tray_snapshot(App& app, BridgeState& state) {
    TraySnapshot snap;
    auto settings = store::load_settings(app);
    const settings::Settings s = settings ? *settings : settings::default_settings();
    auto loaded = store::load_selection(app);
    const UserSelection selection = loaded ? *loaded : UserSelection{};

    auto chosen = state.tray_package_nodes.with([&](std::vector<TrayPackageNodes>& packages) {
        const TrayPackageNodes* p = choose_package(packages, selection.product_sid);
        // Copied out while the cache is still held, since the pointer is not valid afterwards.
        return p ? p->nodes : std::vector<TrayNodeOption>{};
    });
    snap.nodes = chosen.value_or(std::vector<TrayNodeOption>{});
    if (!snap.nodes.empty()) {
        // The first node stands in when no node is stored or the stored id is not in this package:
        // with nodes a, b, c and a stored "x", a is selected.
        snap.selected_node = snap.nodes.front();
        if (selection.node_id) {
            for (const auto& n : snap.nodes)
                if (n.id == *selection.node_id) {
                    snap.selected_node = n;
                    break;
                }
        }
    }

    snap.status = state.vpn.status_or_disconnected();
    // Connecting already counts as on, so icon and tooltip change when the attempt starts.
    snap.vpn_on = snap.status == VpnStatus::Connecting || snap.status == VpnStatus::Connected;
    snap.mode_key = known_mode_key(selection.mode_key);
    snap.locale = s.language;
    snap.proxy_mode = s.proxy_mode;
    snap.mixed_port = s.mixed_port == 0 ? settings::kDefaultMixedPort : s.mixed_port;
    snap.toggle_in_flight = state.tray_toggle_in_flight.load();
    return snap;
}

}  // namespace ravu2::tray
