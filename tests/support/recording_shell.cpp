#include "support/paths.hpp"
#include "support/recording_shell.hpp"

namespace ravu2::test {

void RecordingShell::emit_all(std::string_view event, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), payload});
}

void RecordingShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(window_label), std::string(event), payload});
}

bool RecordingShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

Status RecordingShell::window_op(std::string_view label, WindowOp op) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("MAIN_WINDOW_NOT_FOUND", "Window not found");
    if (op == WindowOp::Close || op == WindowOp::Destroy) windows_.erase(it);
    return {};
}

Status RecordingShell::create_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    windows_.emplace(label);
    return {};
}

std::optional<bool> RecordingShell::window_maximized(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::nullopt;
    return false;
}

Status RecordingShell::set_clipboard(const std::string&) { return fail("CLIPBOARD_UNAVAILABLE", "No clipboard"); }

std::optional<std::filesystem::path> RecordingShell::app_dir(AppDir which) {
    const auto data = home_ / ".local/share/com.ravu2.desktop";
    switch (which) {
        case AppDir::Data: return data;
        case AppDir::Log: return data / "logs";
        case AppDir::Cache: return home_ / ".cache/com.ravu2.desktop";
        case AppDir::Config: return home_ / ".config/com.ravu2.desktop";
        case AppDir::Resource: return std::filesystem::path(::ravu2::test::binary_dir()) / "resources";
        case AppDir::Download: return home_ / "Downloads";
        case AppDir::Desktop: return home_ / "Desktop";
    }
    return std::nullopt;
}

void RecordingShell::exit_process(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

std::vector<RecordingShell::Event> RecordingShell::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<int> RecordingShell::wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
    return exit_code_;
}

std::optional<int> RecordingShell::exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace ravu2::test
