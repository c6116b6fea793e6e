/*
 * Turns a mode key and the VPN flag into a decoded tray image. The file name built from the two is
 * also the cache key, so a hit returns before any folder is looked at. On a miss the folders are
 * tried in order, the first that holds the file wins, the tray facility decodes it and a copy goes
 * into the cache. Failures are not kept, so the next call searches the folders again.
 */
#include "tray/tray_icons.hpp"

#include <system_error>

namespace ravu2::tray {

std::string tray_icon_file_name(std::string_view mode_key, bool vpn_on) {
    std::string_view word = "smart";
    if (mode_key == "mode.split") word = "split";
    else if (mode_key == "mode.direct") word = "direct";
    else if (mode_key == "mode.global") word = "global";
    // "mode.global" with the VPN on gives "mode.global.on.win.png", with it off
    // "mode.global.off.png".
    return "mode." + std::string(word) + (vpn_on ? ".on.win.png" : ".off.png");
}

std::vector<std::filesystem::path> tray_icon_folders(App& app) {
    std::vector<std::filesystem::path> folders;
    if (auto resources = app.dir(AppDir::Resource)) folders.push_back(*resources / "tray");
    folders.push_back(std::filesystem::path(RAVU2_TRAY_SOURCE_DIR) / "../resources/tray");
    folders.push_back(std::filesystem::path("resources") / "tray");
    return folders;
}

Result<TrayImage> tray_icon_image(App& app, BridgeState& state, std::string_view mode_key, bool vpn_on) {
    const std::string name = tray_icon_file_name(mode_key, vpn_on);
    auto cached = state.tray_icon_cache.with([&](std::map<std::string, TrayImage>& cache) -> std::optional<TrayImage> {
        auto it = cache.find(name);
        if (it == cache.end()) return std::nullopt;
        return it->second;
    });
    // The outer optional is empty when the cache could not be accessed, the inner one when the
    // name is not in it. Both cases go on to the disk.
    if (cached && *cached) return std::move(**cached);

    std::optional<std::filesystem::path> found;
    for (const auto& folder : tray_icon_folders(app)) {
        std::error_code ec;
        auto candidate = folder / name;
        (void)std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::exists(candidate, ec)) {
            found = candidate;
            break;
        }
    }
    if (!found) return fail("TRAY_ICON_NOT_FOUND", "Failed to resolve tray icon", json{{"file", name}});

    TrayFacility* facility = app.shell().tray_facility();
    if (facility == nullptr)
        return fail("TRAY_ICON_LOAD_FAILED", "Failed to load tray icon", json{{"reason", "no image decoder"}});
    auto image = facility->decode_png(*found);
    if (!image) return fail("TRAY_ICON_LOAD_FAILED", "Failed to load tray icon", json{{"reason", image.error().message}});
    state.tray_icon_cache.with([&](std::map<std::string, TrayImage>& cache) { cache[name] = *image; });
    return image;
}

}  // namespace ravu2::tray
