#pragma once
// The headless host: the shell interface without a display. Events are
// printed to standard output as JSON lines.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/shell.hpp"

namespace ravu2::headless {

class HeadlessShell final : public Shell {
public:
    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view label) override;
    Status window_op(std::string_view label, WindowOp op) override;
    Status create_window(std::string_view label) override;
    std::optional<bool> window_maximized(std::string_view label) override;
    Status set_clipboard(const std::string& text) override;
    std::optional<std::filesystem::path> app_dir(AppDir which) override { return default_app_dir(which); }
    void exit_process(int code) override;

    // Writes one line to standard output atomically with respect to events.
    void print_line(const std::string& line);
    // Blocks until exit_process has been called; returns its code.
    int wait_for_exit();

private:
    std::mutex out_mutex_;
    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    std::optional<int> exit_code_;
    std::set<std::string, std::less<>> windows_;
};

}  // namespace ravu2::headless
