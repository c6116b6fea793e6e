#pragma once
// The tray icon image for a routing mode and VPN state: one of eight PNG
// files, looked up in the resource folder, decoded once and kept.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace ravu2::tray {

// "mode.<mode>.on.win.png" / "mode.<mode>.off.png"; unknown keys use smart.
std::string tray_icon_file_name(std::string_view mode_key, bool vpn_on);
// Where the icon files are searched, in order: the resource folder's "tray"
// (when the host knows it), the source tree's resources/tray, then
// resources/tray below the working directory.
std::vector<std::filesystem::path> tray_icon_folders(App& app);
Result<TrayImage> tray_icon_image(App& app, BridgeState& state, std::string_view mode_key, bool vpn_on);

}  // namespace ravu2::tray
