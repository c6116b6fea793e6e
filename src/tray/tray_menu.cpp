/*
 * Turns a tray snapshot into texts and a menu tree without touching the application state. The
 * label helpers choose a text key from the mode, node or VPN state and look it up for the
 * snapshot's locale; build_tray_menu then puts the labels together with the click ids and the
 * enabled and checked flags. Entries are plain values, so a changed state needs a new menu, not an
 * edit of the old one.
 */
#include "tray/tray_menu.hpp"

#include "core/shared_i18n.hpp"
#include "core/text.hpp"

namespace ravu2::tray {
namespace {

using Kind = TrayMenuEntry::Kind;

// The order here is the order of the entries in the mode submenu.
constexpr std::string_view kModeKeys[] = {"mode.direct", "mode.split", "mode.smart", "mode.global"};

TrayMenuEntry item(std::string id, std::string label, bool enabled) {
    return TrayMenuEntry{Kind::Item, std::move(id), std::move(label), enabled, false, {}};
}

TrayMenuEntry check(std::string id, std::string label, bool checked) {
    return TrayMenuEntry{Kind::Check, std::move(id), std::move(label), true, checked, {}};
}

TrayMenuEntry submenu(std::string label, bool enabled, std::vector<TrayMenuEntry> children) {
    return TrayMenuEntry{Kind::Submenu, {}, std::move(label), enabled, false, std::move(children)};
}

TrayMenuEntry separator() { return TrayMenuEntry{Kind::Separator, {}, {}, true, false, {}}; }

// Maps A-Z to the regional indicator symbols: 'A' is 0x41, and 0x41 + 0x1F1A5 = 0x1F1E6, the first
// of them. Two in a row are drawn as a flag, so "DE" becomes 0x1F1E9 0x1F1EA. Other letters would
// land outside that range, so the caller checks first.
void append_regional_indicator(std::string& out, char letter) {
    append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(letter)) + 0x1F1A5);
}

}  // namespace

std::string shared_message(std::string_view locale, std::string_view key) {
    return shared_i18n::shared_message(locale, key);
}

std::string connection_mode_label(std::string_view mode_key, std::string_view locale) {
    // A key that matches none of the three below keeps the smart label, the same fallback the icon
    // name uses.
    std::string_view key = "home.mode.smart";
    if (mode_key == "mode.split") key = "home.mode.split";
    else if (mode_key == "mode.direct") key = "home.mode.direct";
    else if (mode_key == "mode.global") key = "home.mode.global";
    return shared_message(locale, key);
}

std::string node_menu_label(const TrayNodeOption& node, std::string_view locale) {
    std::string name = trim(node.name);
    if (name.empty()) name = shared_message(locale, "node.unnamed");
    const auto& c = node.country;
    // Lower case fails this test and gets no flag; nodes_for_package has already made the country
    // upper case. The size counts bytes, so a single two-byte character passes it but fails the
    // letter ranges.
    if (c && c->size() == 2 && (*c)[0] >= 'A' && (*c)[0] <= 'Z' && (*c)[1] >= 'A' && (*c)[1] <= 'Z') {
        std::string label;
        append_regional_indicator(label, (*c)[0]);
        append_regional_indicator(label, (*c)[1]);
        return label + " " + name;
    }
    return name;
}

// The mode is asked before the node: in smart and direct mode the label names the mode even when
// the snapshot has a selected node.
std::string selected_node_menu_label(const TraySnapshot& snapshot) {
    if (snapshot.mode_key == "mode.smart") return shared_message(snapshot.locale, "tray.node.smartMode");
    if (snapshot.mode_key == "mode.direct") return shared_message(snapshot.locale, "tray.node.directMode");
    if (snapshot.selected_node) return node_menu_label(*snapshot.selected_node, snapshot.locale);
    return shared_message(snapshot.locale, "tray.node.none");
}

std::string tray_copy_terminal_proxy_label(std::string_view locale, bool is_tun) {
    return shared_message(locale, is_tun ? "tray.terminal.tunDisabled" : "tray.terminal.copy");
}

// The inspector item's label is not in the shared text table. It follows the
// same locale rule as every other entry, so a user whose language setting
// follows the system reads it in the system's language, not in Chinese.
std::string tray_open_connections_label(std::string_view language) {
    const std::string locale = shared_i18n::resolve_locale(language);
    if (locale == "en-US") return "Connections Inspector...";
    if (locale == "ru-RU") return "Мониторинг соединений...";
    return "实时连接排障...";
}

std::string tray_tooltip(std::string_view mode_key, bool vpn_on, std::string_view locale) {
    std::string text = shared_message(locale, "tray.tooltip");
    const std::string mode = connection_mode_label(mode_key, locale);
    const std::string status = shared_message(locale, vpn_on ? "tray.vpn.status.on" : "tray.vpn.status.off");
    auto replace_all = [](std::string& s, std::string_view from, const std::string& to) {
        // The search goes on behind the inserted text, so a replacement that contains the
        // placeholder itself cannot loop forever.
        for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
            s.replace(pos, from.size(), to);
    };
    replace_all(text, "{mode}", mode);
    replace_all(text, "{vpnStatus}", status);
    return text;
}

TrayMenu build_tray_menu(const TraySnapshot& snap) {
    // A snapshot taken while connecting has vpn_on set as well, so the first entry then reads
    // "disable" but is greyed out until the attempt ends.
    const bool busy = snap.status == VpnStatus::Connecting || snap.toggle_in_flight;
    const bool node_choice_off = snap.mode_key == "mode.smart" || snap.mode_key == "mode.direct";
    const bool tun = snap.proxy_mode == "tun";
    const auto& loc = snap.locale;

    std::vector<TrayMenuEntry> modes;
    for (auto key : kModeKeys)
        modes.push_back(check("tray:mode:" + std::string(key), connection_mode_label(key, loc), snap.mode_key == key));

    std::vector<TrayMenuEntry> nodes;
    for (const auto& node : snap.nodes) {
        const bool selected = snap.selected_node && snap.selected_node->id == node.id;
        nodes.push_back(check("tray:node:" + node.id, node_menu_label(node, loc), selected));
    }
    // The placeholder has an empty id and is disabled, so it shows a text but leads to no action.
    if (nodes.empty()) nodes.push_back(item({}, shared_message(loc, "tray.node.emptyOption"), false));

    TrayMenu menu;
    auto& e = menu.entries;
    e.push_back(item("tray:toggle-vpn", shared_message(loc, snap.vpn_on ? "tray.vpn.action.disable" : "tray.vpn.action.enable"),
                     !busy));
    e.push_back(separator());
    // A proxy mode other than "tun" counts as system proxy, so exactly one of the two entries is
    // checked.
    e.push_back(submenu(shared_message(loc, "tray.workMode.title"), !busy,
                        {check("tray:work-mode:tun", shared_message(loc, "tray.workMode.tun"), tun),
                         check("tray:work-mode:system-proxy", shared_message(loc, "tray.workMode.systemProxy"), !tun)}));
    // Unlike the work mode and node submenus, this one stays enabled while the VPN is busy.
    e.push_back(submenu(connection_mode_label(snap.mode_key, loc), true, std::move(modes)));
    // The test must use snap.nodes: the local list holds at least the placeholder and is never
    // empty here.
    e.push_back(submenu(selected_node_menu_label(snap), !busy && !node_choice_off && !snap.nodes.empty(), std::move(nodes)));
    e.push_back(separator());
    e.push_back(item("tray:copy-terminal-proxy", tray_copy_terminal_proxy_label(loc, tun), !tun));
    e.push_back(separator());
    e.push_back(item("tray:open-connections", tray_open_connections_label(loc), true));
    e.push_back(item("tray:open-window", shared_message(loc, "tray.window.open"), true));
    e.push_back(item("tray:quit", shared_message(loc, "tray.app.quit"), true));
    return menu;
}

// Wraps the desktop's error under the tray's own code; only its message is kept, as the reason.
AppError menu_build_error(const AppError& error) {
    return app_error("TRAY_MENU_BUILD_FAILED", "Failed to build tray menu", json{{"reason", error.message}});
}

}  // namespace ravu2::tray
