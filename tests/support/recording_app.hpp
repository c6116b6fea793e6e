/*
 * RecordingApp owns the home folder, shell, tray, exit recorder, runtime, state and App, and hands
 * out references that are valid only during its own lifetime. Events the App emits end up in
 * EngineRecordingShell, where a test looks them up by name.
 */
#pragma once
// An in-process application for tests: the real core on its own runtime with
// a shell that records the events sent to the pages, and a capture of log lines.

#include "support/log_capture.hpp"
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "app/app.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

// `at` comes from the steady clock, so differences between events are not disturbed by changes of
// the system time.
struct RecordedEvent {
    std::string window;  // "*" for events to every window
    std::string event;
    nlohmann::json payload;
    std::chrono::steady_clock::time_point at;
};

// Apart from events and folders, the answers are fixed: any window exists and is not maximized,
// operations succeed without effect, and an exit request leaves the process running.
class EngineRecordingShell final : public Shell {
public:
    explicit EngineRecordingShell(std::filesystem::path home) : home_(std::move(home)) {}
    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view) override { return true; }
    Status window_op(std::string_view, WindowOp) override { return {}; }
    Status create_window(std::string_view) override { return {}; }
    std::optional<bool> window_maximized(std::string_view) override { return false; }
    Status set_clipboard(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> app_dir(AppDir which) override;
    void exit_process(int) override {}

    std::vector<RecordedEvent> events(const std::string& name);
    void clear();

private:
    std::filesystem::path home_;
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

class RecordingApp {
public:
    RecordingApp();
    ~RecordingApp();
    App& app() { return *app_; }
    BridgeState& state() { return *state_; }
    EngineRecordingShell& shell() { return *shell_; }
    RecordingTray& tray() { return tray_; }
    RecordingExitRequester& exits() { return exits_; }
    AsyncExecutor& executor() { return *runtime_; }
    // Blocks the calling thread until the task has finished on the runtime, then returns its
    // result.
    template <class T>
    T run(Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

private:
    // The declaration order matters: members are destroyed in reverse, so app_ goes before what it
    // refers to, and the home folder goes last.
    TempDir home_{"ravu2-app"};
    std::unique_ptr<EngineRecordingShell> shell_;
    RecordingTray tray_;
    RecordingExitRequester exits_;
    std::unique_ptr<AsyncExecutor> runtime_;
    std::unique_ptr<BridgeState> state_;
    std::unique_ptr<App> app_;
};


}  // namespace ravu2::test
