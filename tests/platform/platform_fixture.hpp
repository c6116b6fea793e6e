#pragma once
// A minimal host for the platform tests: the application handle with its data
// directory in a private folder, and helpers around the dconf-backed gsettings.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "support/process.hpp"
#include "support/fake_host.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

class FolderShell final : public Shell {
public:
    explicit FolderShell(std::filesystem::path data) : data_(std::move(data)) {}
    void emit_all(std::string_view, const json&) override {}
    void emit_to(std::string_view, std::string_view, const json&) override {}
    bool has_window(std::string_view) override { return false; }
    Status window_op(std::string_view, WindowOp) override { return {}; }
    Status create_window(std::string_view) override { return {}; }
    std::optional<bool> window_maximized(std::string_view) override { return std::nullopt; }
    Status set_clipboard(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> app_dir(AppDir which) override {
        if (which == AppDir::Data) return data_;
        return data_ / "other";
    }
    void exit_process(int) override {}

private:
    std::filesystem::path data_;
};

// The application handle over a fresh data directory.
struct TestApp {
    TempDir dir{"ravu2-platform"};
    FolderShell shell{dir.path() / "data"};
    AsyncExecutor runtime{1, 2};
    BridgeState state;
    RecordingTray tray;
    RecordingExitRequester exits;
    App app{shell, tray, exits, runtime, state};
    std::filesystem::path data() const { return dir.path() / "data"; }
};

// Sets an environment variable for the life of the value, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// gsettings through the real tool (the suite runs in a private dconf session).
inline std::string gs_get(const std::string& schema, const std::string& key) {
    auto r = run({"gsettings", "get", schema, key});
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
inline void gs_set(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = run({"gsettings", "set", schema, key, value});
    if (r.exit_code != 0) throw std::runtime_error("gsettings set failed: " + r.err);
}
// Every proxy key back to its default.
inline void gs_reset_proxy() {
    for (const char* schema : {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                               "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"})
        run({"gsettings", "reset-recursively", schema});
}

}  // namespace ravu2::test
