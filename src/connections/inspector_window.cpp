/*
 * Opens a single labelled window or points the existing one at another tab. A request is checked
 * against the tab list, stored as the target tab in the shared state, and then either sent as an
 * event to the window that exists or put into the address of a new one. An atomic flag keeps two
 * requests from creating the window at once.
 */
#include "connections/inspector_window.hpp"

#include <algorithm>
#include <array>

#include "core/build_config.hpp"
#include "store/settings_store.hpp"
#include "core/text.hpp"

namespace ravu2::connections {
namespace {

constexpr std::array<std::string_view, 5> kTabs = {"connections", "process", "chain", "diagnostics", "media_unlock"};

}  // namespace

std::string inspector_title(std::string_view language) {
    const std::string product(kProductName);
    if (language == "en-US") return product + " Control Center";
    if (language == "ru-RU") return product + " Центр управления";
    // Also the title for an empty language, which is what a failed settings load passes.
    return product + " 控制中心";
}

Status open_inspector_window(App& app, std::optional<std::string> requested) {
    const std::string tab = trim(requested.value_or("connections"));
    if (std::find(kTabs.begin(), kTabs.end(), tab) == kTabs.end())
        return fail("VALIDATION_ERROR", "tab must be one of connections, process, chain, diagnostics, or media_unlock");
    if (!app.state().inspector_tab.with([&](std::string& stored) { stored = tab; }))
        return fail("INSPECTOR_STATE_LOCK_FAILED", "Failed to update inspector navigation state");

    Shell& shell = app.shell();
    if (shell.has_window(kInspectorLabel)) {
        (void)shell.window_op(kInspectorLabel, WindowOp::Unminimize);
        (void)shell.window_op(kInspectorLabel, WindowOp::Show);
        (void)shell.window_op(kInspectorLabel, WindowOp::Focus);
        app.emit("inspector:navigate", json{{"tab", tab}});
        return {};
    }
    // While another request creates the window, this one reports success; its tab is already
    // stored for inspector_target_tab.
    if (app.state().inspector_window_creating.exchange(true)) return {};

    auto settings = store::load_settings(app);
    WindowSpec spec;
    spec.label = std::string(kInspectorLabel);
    // The tab is one of five fixed names here, so it needs no escaping.
    spec.page = "connections.html?tab=" + tab;
    spec.title = inspector_title(settings ? std::string_view(settings->language) : std::string_view());
    spec.width = 1060;
    spec.height = 680;
    spec.min_width = 760;
    spec.min_height = 520;
    auto opened = shell.open_window(spec);
    // Cleared before the result is examined, so a failed open doesn't block later requests.
    app.state().inspector_window_creating.store(false);
    if (!opened)
        return fail("OPEN_CONNECTIONS_WINDOW_FAILED", "Failed to create inspector window",
                    json{{"reason", opened.error().message}});
    (void)shell.window_op(kInspectorLabel, WindowOp::Focus);
    return {};
}

Result<std::string> inspector_target_tab(App& app) {
    auto tab = app.state().inspector_tab.with([](const std::string& stored) { return stored; });
    if (!tab) return std::unexpected(app_error("INSPECTOR_STATE_LOCK_FAILED", "Failed to access inspector navigation state"));
    return *tab;
}

}  // namespace ravu2::connections
