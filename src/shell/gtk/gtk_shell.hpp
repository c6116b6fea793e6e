#pragma once
// The desktop host: GTK 3 windows with WebKitGTK views showing the embedded
// pages. Everything GTK happens on the main thread; calls from the core's
// threads are queued onto it, and the few that need an answer wait for it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "application/application.hpp"
#include "shell/gtk/main_thread.hpp"
#include "app/shell.hpp"
#include "shell/gtk/tray_indicator.hpp"
#include "shell/gtk/web_views.hpp"

namespace ravu2::gtk {

struct ShellOptions {
    // The view of an automation session (WebDriver) is the main window's view;
    // honoured only by builds that allow test overrides.
    bool automation = false;
};

class GtkShell final : public Shell {
public:
    // `last_window_gone` runs on the main thread once the last of its windows is destroyed.
    GtkShell(ShellOptions options, std::function<void()> last_window_gone);
    ~GtkShell() override;

    void attach(Application* application) { application_ = application; }
    Application* application() const { return application_; }

    void emit_all(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    bool has_window(std::string_view label) override;
    Status window_op(std::string_view label, WindowOp op) override;
    Status create_window(std::string_view label) override;
    Status open_window(const WindowSpec& spec) override;
    std::optional<bool> window_maximized(std::string_view label) override;
    std::optional<bool> window_minimized(std::string_view label) override;
    Status set_window_title(std::string_view label, const std::string& title) override;
    Status set_window_always_on_top(std::string_view label, bool on) override;
    // Loaded on first use, once the log is set up, so a missing library is logged there.
    TrayFacility* tray_facility() override;
    Status set_clipboard(const std::string& text) override;
    std::optional<std::filesystem::path> app_dir(AppDir which) override { return default_app_dir(which); }
    void before_quit(std::function<void(bool go_ahead)> answer) override;
    void exit_process(int code) override;

    // Main-thread only from here on.
    WebKitWebContext* web_context() const { return context_; }
    // The main window's view, creating the (hidden) main window when there is none.
    WebKitWebView* main_view();
    // A page command other than ipc_invoke: events and the two window commands.
    void page_command(const std::string& label, const std::string& command, const json& args,
                      const PageReply& answer);

private:
    struct Window;
    struct CloseQuestion;
    Window* find(std::string_view label);
    Window* build(const WindowSpec& spec);
    void forget(const std::string& label);
    void deliver(Window& w, const std::string& event, const std::string& payload_json);
    void window_event(const std::string& label, WindowEvent event);
    void setup_context();
    void start_dragging(Window& w);
    // Asks the window's page to finish its work; `then` gets whether the page keeps the window.
    // A question already under way is not asked again: `then` waits for its answer.
    void ask_page_before_close(Window& w, std::function<void(bool stay)> then);
    // Whether a close of the window waits for its page first (the page is then asked).
    bool hold_close(Window& w);
    void close_after_page(const std::string& label, bool stay);

    ShellOptions options_;
    std::function<void()> last_window_gone_;
    Application* application_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
    // Labels of the windows that exist, readable from any thread.
    std::mutex labels_mutex_;
    std::set<std::string, std::less<>> labels_;
    std::unique_ptr<TrayIndicator> tray_;  // none without the indicator library
    std::once_flag tray_loaded_;
    std::thread::id main_thread_;
};

}  // namespace ravu2::gtk
