/*
 * Gives a test a working App with no real windows or user folders behind it. Code under test talks
 * to the Shell interface; what it emits is stored as RecordedEvent entries under a mutex, and the
 * test takes a copy of them. TestApp holds the objects its App refers to and runs coroutines to
 * completion on its own executor. LogCapture stands apart: it hooks into the process-wide default
 * spdlog logger, so it also sees lines logged outside the App.
 */
#pragma once
// An App over a shell that records events and answers folders inside a test's
// own temporary home, with the resource settings reset for every case.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "singbox/resources.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace ravu2::test {

struct RecordedEvent {
    std::string window;  // "*" for all windows
    std::string name;
    json payload;
};

class RecordingShell final : public Shell {
public:
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> resource_dir;

    void emit_all(std::string_view event, const json& payload) override { record("*", event, payload); }
    void emit_to(std::string_view window, std::string_view event, const json& payload) override {
        record(window, event, payload);
    }
    // Claims that any window exists, so code that asks first goes on to its emit or window
    // operation.
    bool has_window(std::string_view) override { return true; }
    Status window_op(std::string_view, WindowOp) override { return {}; }
    Status create_window(std::string_view) override { return {}; }
    std::optional<bool> window_maximized(std::string_view) override { return false; }
    Status set_clipboard(const std::string&) override { return {}; }
    // A test may change or empty the two fields at any time; an empty one stands for a folder that
    // cannot be resolved, as do all other kinds.
    std::optional<std::filesystem::path> app_dir(AppDir which) override {
        if (which == AppDir::Data) return data_dir;
        if (which == AppDir::Resource) return resource_dir;
        return std::nullopt;
    }
    // Does nothing, so a requested exit does not end the test process.
    void exit_process(int) override {}

    // Returns a copy, so the caller can walk it while other threads go on emitting.
    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void record(std::string_view window, std::string_view event, const json& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(window), std::string(event), payload});
    }
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// Collects the log lines written while it lives.
class LogCapture {
public:
    // The sink writes into stream_, which must therefore stay declared before sink_. The pattern
    // leaves out the time: a line reads "info text".
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)) {
        sink_->set_pattern("%l %v");
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::set_level(spdlog::level::info);
    }
    // Without this the logger would keep a sink that writes into a destroyed stream.
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        std::erase(sinks, sink_);
    }
    std::string text() {
        spdlog::default_logger()->flush();
        return stream_.str();
    }
    // Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
    // "aaa".
    std::size_t count(const std::string& needle) {
        const std::string t = text();
        std::size_t n = 0;
        for (auto pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

struct TestApp {
    // The CA must be known before the shared HTTP client is built.
    bool ca_ready = (test_ca(), true);
    TempDir home{"ravu2-resources"};
    RecordingShell shell;
    AsyncExecutor runtime{2, 4};
    BridgeState state;
    RecordingTray tray;
    RecordingExitRequester exits;
    // Declared last because it refers to the members above; it is thus built after them and
    // destroyed before them.
    App app{shell, tray, exits, runtime, state};

    // Runs after app is built, so the folders are not yet set while App is being constructed.
    TestApp() {
        singbox::reset_resource_settings();
        shell.data_dir = home.path() / "data";
        shell.resource_dir = home.path() / "resources";
        std::filesystem::create_directories(*shell.data_dir);
        std::filesystem::create_directories(*shell.resource_dir);
    }
    ~TestApp() { singbox::reset_resource_settings(); }

    std::filesystem::path data() const { return *shell.data_dir; }
    std::filesystem::path resources() const { return *shell.resource_dir; }

    template <class T>
    T run(Task<T> task) {
        return runtime.block_on(std::move(task));
    }
};

}  // namespace ravu2::test
