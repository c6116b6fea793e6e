#pragma once
// What the core needs of the desktop's tray: one status icon with an image, a
// tooltip and a menu described as data, and a PNG decoder. The desktop host
// turns the menu description into native entries on its own main thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2 {

struct TrayImage {
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
    int width = 0;
    int height = 0;

    bool operator==(const TrayImage&) const = default;
};

struct TrayMenuEntry {
    enum class Kind { Item, Check, Separator, Submenu };
    Kind kind = Kind::Item;
    std::string id;     // the click id; empty for separators, submenus and placeholders
    std::string label;
    bool enabled = true;
    bool checked = false;
    std::vector<TrayMenuEntry> children;  // submenus only

    bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayMenu {
    std::vector<TrayMenuEntry> entries;

    bool operator==(const TrayMenu&) const = default;
};

class TrayFacility {
public:
    virtual ~TrayFacility() = default;

    // Every call may come from any thread; the host does its work on its main
    // thread and waits for it. Failures carry the host's error text as message.
    virtual bool has_icon(std::string_view id) = 0;
    virtual Status create_icon(std::string_view id, const TrayImage& image, const std::string& tooltip,
                               const TrayMenu& menu) = 0;
    virtual Status set_image(std::string_view id, const TrayImage& image) = 0;
    virtual Status set_tooltip(std::string_view id, const std::string& tooltip) = 0;
    virtual Status set_menu(std::string_view id, const TrayMenu& menu) = 0;
    // Takes the icon off the desktop (and off the session bus); unknown ids are ignored.
    virtual void remove_icon(std::string_view id) = 0;
    // Takes every icon off the desktop and drops their images; the program is about to end.
    virtual void remove_all() = 0;
    virtual Result<TrayImage> decode_png(const std::filesystem::path& file) = 0;
    // True on the thread that runs the host's event loop.
    virtual bool on_main_thread() const = 0;
};

}  // namespace ravu2
