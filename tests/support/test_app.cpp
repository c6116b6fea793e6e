#include "support/test_app.hpp"

namespace ravu2::test {

DirShell::DirShell(const std::filesystem::path& home) {
    dirs_[AppDir::Data] = home / "data";
    dirs_[AppDir::Cache] = home / "cache";
    dirs_[AppDir::Config] = home / "config";
    dirs_[AppDir::Log] = home / "data" / "logs";
    dirs_[AppDir::Resource] = home / "resources";
    dirs_[AppDir::Download] = home / "Downloads";
    dirs_[AppDir::Desktop] = home / "Desktop";
}

void DirShell::emit_all(std::string_view event, const json& payload) {
    std::lock_guard g(mutex_);
    events_.emplace_back(std::string(event), payload);
}

void DirShell::emit_to(std::string_view, std::string_view event, const json& payload) { emit_all(event, payload); }

std::optional<std::filesystem::path> DirShell::app_dir(AppDir which) {
    std::lock_guard g(mutex_);
    auto it = dirs_.find(which);
    return it == dirs_.end() ? std::nullopt : it->second;
}

void DirShell::set_dir(AppDir which, std::optional<std::filesystem::path> p) {
    std::lock_guard g(mutex_);
    dirs_[which] = std::move(p);
}

std::vector<std::pair<std::string, json>> DirShell::events() {
    std::lock_guard g(mutex_);
    return events_;
}

TestApp::TestApp()
    : shell(home.path()),
      runtime(std::make_unique<AsyncExecutor>(2, 4)),
      state(std::make_unique<BridgeState>()),
      app(std::make_unique<App>(shell, tray, exits, *runtime, *state)) {}

TestApp::~TestApp() { runtime->shutdown(); }

}  // namespace ravu2::test
