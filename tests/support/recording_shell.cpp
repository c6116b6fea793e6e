/*
 * Simulates a desktop host with plain containers: window calls edit sets of labels, while events,
 * opened windows and clipboard texts are appended to lists. One mutex guards this state, and the
 * getters return copies, so a test can inspect it while the core runs on other threads. An exit
 * request stores its code and wakes wait_for_exit().
 */
#include "support/recording_shell.hpp"

#include "support/paths.hpp"

namespace ravu2::test {

// Fills the folder table only; no folder is created here.
RecordingShell::RecordingShell(const std::filesystem::path& home, Folders folders) {
    if (folders == Folders::Xdg) {
        const auto data = home / ".local/share/com.ravu2.desktop";
        dirs_[AppDir::Data] = data;
        dirs_[AppDir::Log] = data / "logs";
        dirs_[AppDir::Cache] = home / ".cache/com.ravu2.desktop";
        dirs_[AppDir::Config] = home / ".config/com.ravu2.desktop";
        // The one folder that lies outside the home.
        dirs_[AppDir::Resource] = std::filesystem::path(binary_dir()) / "resources";
    } else {
        dirs_[AppDir::Data] = home / "data";
        dirs_[AppDir::Log] = home / "data" / "logs";
        dirs_[AppDir::Cache] = home / "cache";
        dirs_[AppDir::Config] = home / "config";
        dirs_[AppDir::Resource] = home / "resources";
    }
    dirs_[AppDir::Download] = home / "Downloads";
    dirs_[AppDir::Desktop] = home / "Desktop";
}

// The event's time is taken by its default initializer while the lock is held, so list order and
// time order agree.
void RecordingShell::record(std::string_view window, std::string_view event, const json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(window), std::string(event), payload});
}

void RecordingShell::emit_all(std::string_view event, const json& payload) { record("*", event, payload); }

void RecordingShell::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    record(window_label, event, payload);
}

bool RecordingShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

// An unknown label fails before anything changes. Operations other than the four handled below
// succeed without effect on an existing window.
Status RecordingShell::window_op(std::string_view label, WindowOp op) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("MAIN_WINDOW_NOT_FOUND", "Window not found");
    if (op == WindowOp::Minimize) minimized_.emplace(label);
    if (op == WindowOp::Unminimize) minimized_.erase(std::string(label));
    if (op == WindowOp::Close || op == WindowOp::Destroy) {
        // Forgetting the minimized mark as well means a window created later under the same label
        // does not start out minimized.
        minimized_.erase(std::string(label));
        windows_.erase(it);
    }
    return {};
}

Status RecordingShell::create_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // The set holds a label once, but opened_ gains an entry on each call: creating "main" twice
    // leaves one window and two records. The missing page tells this apart from open_window().
    windows_.emplace(label);
    opened_.push_back({std::string(label), std::nullopt});
    return {};
}

Status RecordingShell::open_window(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    windows_.emplace(spec.label);
    opened_.push_back({spec.label, spec.page});
    return {};
}

std::optional<bool> RecordingShell::window_maximized(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::nullopt;
    return false;
}

std::optional<bool> RecordingShell::window_minimized(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::nullopt;
    return minimized_.contains(label);
}

std::vector<RecordingShell::OpenedWindow> RecordingShell::opened_windows() {
    std::lock_guard lock(mutex_);
    return opened_;
}

// The pointer is borrowed from set_tray(), so the facility must outlive its use by the core.
TrayFacility* RecordingShell::tray_facility() {
    std::lock_guard lock(mutex_);
    return tray_;
}

Status RecordingShell::set_clipboard(const std::string& text) {
    std::lock_guard lock(mutex_);
    clipboard_.push_back(text);
    return {};
}

// Gives none both for a kind without an entry and for one that set_dir() stored as none.
std::optional<std::filesystem::path> RecordingShell::app_dir(AppDir which) {
    std::lock_guard lock(mutex_);
    auto it = dirs_.find(which);
    return it == dirs_.end() ? std::nullopt : it->second;
}

void RecordingShell::exit_process(int code) {
    {
        std::lock_guard lock(mutex_);
        // Only the first code is kept: requests for 0 and then 1 leave 0.
        if (!exit_code_) exit_code_ = code;
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without blocking on
    // this thread.
    cv_.notify_all();
}

void RecordingShell::set_dir(AppDir which, std::optional<std::filesystem::path> p) {
    std::lock_guard lock(mutex_);
    dirs_[which] = std::move(p);
}

void RecordingShell::set_tray(TrayFacility* tray) {
    std::lock_guard lock(mutex_);
    tray_ = tray;
}

std::vector<RecordingShell::Event> RecordingShell::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordingShell::Event> RecordingShell::events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_)
        if (e.name == name) out.push_back(e);
    return out;
}

// Drops the events only; windows, clipboard texts and the exit code stay.
void RecordingShell::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<std::string> RecordingShell::clipboard() {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

std::optional<int> RecordingShell::wait_for_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes an exit requested before the call return at once and guards against
    // spurious wakeups. When the limit passes first, the result is none.
    cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
    return exit_code_;
}

std::optional<int> RecordingShell::exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

}  // namespace ravu2::test
