#pragma once
// A shell for in-process tests of the core: no display, folders inside a
// test's own home, and a record of what the core asked of it (events, the
// exit code) instead of ending the test process.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell.hpp"

namespace ravu2::test {

class RecordingShell final : public Shell {
public:
    explicit RecordingShell(std::filesystem::path home) : home_(std::move(home)) {}

    struct Event {
        std::string window;  // empty for emit_all
        std::string name;
        json payload;
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };

    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view label) override;
    Status window_op(std::string_view label, WindowOp op) override;
    Status create_window(std::string_view label) override;
    std::optional<bool> window_maximized(std::string_view label) override;
    Status set_clipboard(const std::string& text) override;
    std::optional<std::filesystem::path> app_dir(AppDir which) override;
    void exit_process(int code) override;

    std::vector<Event> events();
    // The first exit code asked for, waiting up to `limit` for it.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<int> exit_code();

private:
    std::filesystem::path home_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
    std::set<std::string, std::less<>> windows_;
    std::optional<int> exit_code_;
};

}  // namespace ravu2::test
