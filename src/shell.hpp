#pragma once
// The one interface through which the core reaches the desktop. The GTK
// executable and the headless test host each implement it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "tray_facility.hpp"

namespace ravu2 {

enum class AppDir { Data, Cache, Config, Log, Resource, Download, Desktop };

enum class WindowOp {
    Show,
    Hide,
    Focus,
    Minimize,
    Unminimize,
    Maximize,
    Unmaximize,
    ToggleMaximize,
    Close,
    Destroy,
    StartDragging,
};

// What the host needs to build one window.
struct WindowSpec {
    std::string label;
    std::string page;     // the page and its query, e.g. "connections.html?tab=chain"
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool decorated = true;
    bool center = false;
    bool visible = true;  // false: created hidden, shown by a later Show
};

// Window events the host reports to the core.
enum class WindowEvent { Resized, CloseRequested, Destroyed };

class Shell {
public:
    virtual ~Shell() = default;

    // Events go to the pages as data: the payload is JSON, never script text.
    virtual void emit_all(std::string_view event, const json& payload) = 0;
    virtual void emit_to(std::string_view window_label, std::string_view event, const json& payload) = 0;

    virtual bool has_window(std::string_view label) = 0;
    virtual Status window_op(std::string_view label, WindowOp op) = 0;
    // Creates a window from its entry (label, page, size); a no-op where the host shows none.
    virtual Status create_window(std::string_view label) = 0;
    virtual std::optional<bool> window_maximized(std::string_view label) = 0;
    // Builds a window from `spec` and waits until it exists; hosts without windows
    // fall back to create_window.
    virtual Status open_window(const WindowSpec& spec) { return create_window(spec.label); }
    virtual std::optional<bool> window_minimized(std::string_view) { return false; }
    virtual Status set_window_title(std::string_view, const std::string&) { return {}; }
    virtual Status set_window_always_on_top(std::string_view, bool) { return {}; }

    // Rebuilds the tray from the core's tray state; hosts without a tray ignore it.
    virtual void refresh_tray() = 0;
    virtual void remove_tray() = 0;
    // The desktop's tray; none on hosts without one (or when the desktop library is missing).
    virtual TrayFacility* tray_facility() { return nullptr; }

    virtual Status set_clipboard(const std::string& text) = 0;

    // Application directories; none when the host cannot tell (the "unknown path" case).
    virtual std::optional<std::filesystem::path> app_dir(AppDir which) = 0;

    // Ends the event loop and the process with the given code. Called by the exit
    // handler only; never returns control to the event loop afterwards.
    virtual void exit_process(int code) = 0;
};

// Directory rules shared by every host: XDG folders named after the identifier.
std::optional<std::filesystem::path> default_app_dir(AppDir which);

}  // namespace ravu2
