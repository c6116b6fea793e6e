#pragma once
// The desktop host as the core sees it: page events, windows, the clipboard,
// application folders and the end of the process. Implemented by the GTK
// program (src/shell/gtk/gtk_shell) and the headless host
// (src/shell/headless/headless_shell); tests use the fakes in tests/support.
// The tray has its own interface (app/tray.hpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "app/tray_facility.hpp"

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
    Reload,  // loads the window's page again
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
    // The desktop's status-icon facility; none on hosts without one (or when the
    // desktop library is missing). The tray module draws through it.
    virtual TrayFacility* tray_facility() { return nullptr; }

    virtual Status set_clipboard(const std::string& text) = 0;

    // Application directories; none when the host cannot tell (the "unknown path" case).
    virtual std::optional<std::filesystem::path> app_dir(AppDir which) = 0;

    // Before the program quits at the user's word: the main window's page
    // finishes its work first (the settings screen saves its edits). `answer`
    // gets true to go ahead, false when the page keeps its window open to say
    // why. Hosts without pages answer at once.
    virtual void before_quit(std::function<void(bool go_ahead)> answer) { answer(true); }

    // Ends the event loop and the process with the given code. Called by the exit
    // handler only; never returns control to the event loop afterwards.
    virtual void exit_process(int code) = 0;
};

// Directory rules shared by every host: XDG folders named after the identifier;
// the desktop and download folders as the desktop's user-dirs.dirs names them
// (downloads fall back to "Downloads" in the home folder, the desktop has no fallback).
std::optional<std::filesystem::path> default_app_dir(AppDir which);

}  // namespace ravu2
