#pragma once
// The desktop host for in-process tests: no display, folders inside a test's
// own home, and a record of what the core asked of it (page events, windows,
// the clipboard, the exit code) instead of doing it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace ravu2::test {

class RecordingShell final : public Shell {
public:
    // Where the folders lie inside the home.
    enum class Folders {
        // Where a real host puts them with HOME=<home> and the XDG variables under
        // it (see headless.hpp's isolated_env); resources are the build's own.
        Xdg,
        // <home>/data, data/logs, cache, config, resources, Downloads, Desktop.
        Plain,
    };

    explicit RecordingShell(const std::filesystem::path& home, Folders folders = Folders::Xdg);

    struct Event {
        std::string window;  // "*" for events to every window
        std::string name;
        json payload;
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };

    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    // Windows exist from create_window (or open_window) until closed or destroyed.
    bool has_window(std::string_view label) override;
    Status window_op(std::string_view label, WindowOp op) override;
    Status create_window(std::string_view label) override;
    // Records the page as well; the window exists until closed or destroyed.
    Status open_window(const WindowSpec& spec) override;
    std::optional<bool> window_maximized(std::string_view label) override;
    // Minimize and Unminimize change it; none for a window that does not exist.
    std::optional<bool> window_minimized(std::string_view label) override;
    TrayFacility* tray_facility() override;
    Status set_clipboard(const std::string& text) override;
    std::optional<std::filesystem::path> app_dir(AppDir which) override;
    void exit_process(int code) override;

    // Overrides one folder (none: the host cannot tell).
    void set_dir(AppDir which, std::optional<std::filesystem::path> p);
    // The status-icon facility handed to the core (none: a host without a tray).
    void set_tray(TrayFacility* tray);

    std::vector<Event> events();
    std::vector<Event> events(std::string_view name);
    void clear();
    std::vector<std::string> clipboard();
    // Every window created or opened, in order: the label, and the page when opened from a spec.
    struct OpenedWindow {
        std::string label;
        std::optional<std::string> page;
    };
    std::vector<OpenedWindow> opened_windows();
    // The first exit code asked for, waiting up to `limit` for it.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<int> exit_code();

private:
    void record(std::string_view window, std::string_view event, const json& payload);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<AppDir, std::optional<std::filesystem::path>> dirs_;
    std::vector<Event> events_;
    std::set<std::string, std::less<>> windows_;
    std::set<std::string, std::less<>> minimized_;
    std::vector<OpenedWindow> opened_;
    std::vector<std::string> clipboard_;
    TrayFacility* tray_ = nullptr;
    std::optional<int> exit_code_;
};

}  // namespace ravu2::test
