#pragma once
// An in-process application handle for unit tests: a shell whose folders point
// into a temporary home and which records the events it is given.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

class DirShell final : public Shell {
public:
    explicit DirShell(const std::filesystem::path& home);

    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view) override { return false; }
    Status window_op(std::string_view, WindowOp) override { return {}; }
    Status create_window(std::string_view) override { return {}; }
    std::optional<bool> window_maximized(std::string_view) override { return std::nullopt; }
    TrayFacility* tray_facility() override { return tray_; }
    Status set_clipboard(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> app_dir(AppDir which) override;
    void exit_process(int) override {}

    // The tray a test hands to the core (none: a host without a tray).
    void set_tray(TrayFacility* tray) { tray_ = tray; }

    // Overrides one folder (none = the host cannot tell).
    void set_dir(AppDir which, std::optional<std::filesystem::path> p);
    std::vector<std::pair<std::string, json>> events();

private:
    std::mutex mutex_;
    std::map<AppDir, std::optional<std::filesystem::path>> dirs_;
    std::vector<std::pair<std::string, json>> events_;
    TrayFacility* tray_ = nullptr;
};

// Runtime, shared state, shell and App over a fresh temporary home.
struct TestApp {
    TestApp();
    ~TestApp();
    TempDir home;
    DirShell shell;
    RecordingTray tray;
    RecordingExitRequester exits;
    std::unique_ptr<AsyncExecutor> runtime;
    std::unique_ptr<BridgeState> state;
    std::unique_ptr<App> app;

    std::filesystem::path data_dir() const { return home.path() / "data"; }
    template <class T>
    T run(Task<T> task) {
        return runtime->block_on(std::move(task));
    }
};

}  // namespace ravu2::test
