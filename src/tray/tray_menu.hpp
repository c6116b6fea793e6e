#pragma once
// The tray's texts (by the tray locale rule), its tooltip and its menu of
// eleven top-level entries, built from a snapshot.

#include <string>
#include <string_view>

#include "tray/tray_state.hpp"

namespace ravu2::tray {

// The table text of `key` for the stored language (empty: follow LANG).
std::string shared_message(std::string_view locale, std::string_view key);
std::string connection_mode_label(std::string_view mode_key, std::string_view locale);
// A two-letter A-Z country gets its flag before the name.
std::string node_menu_label(const TrayNodeOption& node, std::string_view locale);
std::string selected_node_menu_label(const TraySnapshot& snapshot);
std::string tray_copy_terminal_proxy_label(std::string_view locale, bool is_tun);
// The inspector item's own label, chosen by the raw language setting.
std::string tray_open_connections_label(std::string_view language);
std::string tray_tooltip(std::string_view mode_key, bool vpn_on, std::string_view locale);

TrayMenu build_tray_menu(const TraySnapshot& snapshot);
// "TRAY_MENU_BUILD_FAILED" for a menu the desktop could not build.
AppError menu_build_error(const AppError& error);

}  // namespace ravu2::tray
