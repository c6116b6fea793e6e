#pragma once
// The desktop host: GTK 3 windows with WebKitGTK views showing the embedded
// pages. Everything GTK happens on the main thread; calls from the core's
// threads are queued onto it.

#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "application.hpp"
#include "shell.hpp"
#include "shell/gtk/tray_indicator.hpp"

namespace ravu2::gtk {

class GtkShell final : public Shell {
public:
    explicit GtkShell(GtkApplication* gapp);

    void attach(Application* application) { application_ = application; }
    Application* application() const { return application_; }

    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view label) override;
    Status window_op(std::string_view label, WindowOp op) override;
    Status create_window(std::string_view label) override;
    std::optional<bool> window_maximized(std::string_view label) override;
    void refresh_tray() override {}
    void remove_tray() override;
    // Loaded on first use, once the log is set up, so a missing library is logged there.
    TrayFacility* tray_facility() override;
    Status set_clipboard(const std::string& text) override;
    std::optional<std::filesystem::path> app_dir(AppDir which) override { return default_app_dir(which); }
    void exit_process(int code) override;

    // Main-thread only.
    void reveal_main_window();
    int exit_code() const { return exit_code_; }

private:
    struct Window {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        std::string page;
    };
    void deliver_event(const std::string& label, const std::string& event, const std::string& payload_json);
    Window* find(std::string_view label);

    GtkApplication* gapp_;
    Application* application_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;  // main thread only
    int exit_code_ = 0;
    std::unique_ptr<TrayIndicator> tray_;  // none without the indicator library
    std::once_flag tray_loaded_;
    std::thread::id main_thread_;
};

// Runs `f` on the GTK main thread.
void on_main_thread(std::function<void()> f);

}  // namespace ravu2::gtk
