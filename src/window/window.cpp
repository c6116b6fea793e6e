/*
 * Creates, reveals and closes the main window through the shell, and passes download, VPN and
 * window state on to the pages. Two atomic flags in the shared state tie the steps together:
 * main_window_creating admits one re-creation at a time, and main_close_pending marks a close of
 * the main window as requested. Failures to create or close it become coded errors, which the
 * background re-creation can only log.
 */
#include "window/window.hpp"

#include <chrono>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "connections/connections.hpp"
#include "singbox/download.hpp"

namespace ravu2::window {
namespace {

// A clock set before the epoch gives 0, since a negative count would wrap to a huge unsigned
// number.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string reason_of(const AppError& e) { return e.message; }

// The flag is cleared after success and failure alike; if it stayed set, later calls of
// reveal_main_window would return without creating a missing window.
Task<void> recreate_main_window(App& app) {
    if (auto created = create_main_window(app); !created)
        spdlog::warn("[window] Failed to recreate main window: {}", created.error().code + ": " + created.error().message);
    app.state().main_window_creating.store(false);
    co_return;
}

}  // namespace

WindowSpec main_window_spec() {
    WindowSpec spec;
    spec.label = std::string(kMainLabel);
    spec.page = "index.html";
    // Tests of the shell show their own page in the main window.
    if (test_overrides_allowed())
        if (const char* page = std::getenv("RAVU2_TEST_MAIN_PAGE"); page != nullptr && *page != '\0') spec.page = page;
    spec.title = std::string(kProductName);
    spec.width = spec.min_width = 400;
    spec.height = spec.min_height = 760;
    spec.decorated = false;
    spec.center = true;
    spec.visible = false;
    return spec;
}

Status create_main_window(App& app) {
    if (app.shell().has_window(kMainLabel)) return {};
    if (auto opened = app.shell().open_window(main_window_spec()); !opened)
        return fail("MAIN_WINDOW_CREATE_FAILED", "Failed to create main window",
                    json{{"reason", reason_of(opened.error())}});
    return {};
}

void reveal_main_window(App& app) {
    Shell& shell = app.shell();
    if (shell.has_window(kMainLabel)) {
        // A minimised state that cannot be read counts as not minimised, and the window is still
        // shown and focused.
        if (shell.window_minimized(kMainLabel).value_or(false)) (void)shell.window_op(kMainLabel, WindowOp::Unminimize);
        (void)shell.window_op(kMainLabel, WindowOp::Show);
        (void)shell.window_op(kMainLabel, WindowOp::Focus);
        return;
    }
    // exchange sets the flag and returns its old value in one step, so of two simultaneous calls
    // just one sees false and spawns the task.
    if (app.state().main_window_creating.exchange(true)) return;
    app.executor().spawn(recreate_main_window(app));
}

Status close_main_window_to_tray(App& app, std::string_view label) {
    // Set before the close is requested, so that the mark is already there when the window handles
    // it; a refused request takes it back.
    app.state().main_close_pending.store(true);
    if (auto closed = app.shell().window_op(label, WindowOp::Close); !closed) {
        app.state().main_close_pending.store(false);
        return fail("WINDOW_CONTROL_FAILED", "Failed to close main window",
                    json{{"reason", reason_of(closed.error())}});
    }
    return {};
}

void emit_bootstrap_state_events(App& app, std::string_view label) {
    singbox::emit_download_status(app, label);
    // When no status can be read, a default snapshot is sent, so the page still gets its event.
    const VpnStatusSnapshot status = app.state().vpn.status().value_or(VpnStatusSnapshot{});
    json payload{{"state", std::string(vpn_status_text(status.status))},
                 {"detail", status.detail ? json(*status.detail) : json(nullptr)},
                 {"connectedAtMs", status.connected_at_ms ? json(*status.connected_at_ms) : json(nullptr)},
                 {"ts", now_ms()}};
    add_status_cause(payload, status);
    app.emit("vpn:onStatus", payload);
    emit_window_maximize_change(app, label);
}

void emit_window_maximize_change(App& app, std::string_view label) {
    auto maximized = app.shell().window_maximized(label);
    if (!maximized) return;
    app.emit("window:onMaximizeChange", json{{"isMaximized", *maximized}});
}

void handle_window_event(App& app, std::string_view label, WindowEvent event) {
    BridgeState& state = app.state();
    switch (event) {
        case WindowEvent::Resized:
            emit_window_maximize_change(app, label);
            break;
        case WindowEvent::CloseRequested:
            // A close while quitting, or of another window, leaves the flag alone.
            if (label == kMainLabel && !state.quitting.load()) state.main_close_pending.store(true);
            break;
        case WindowEvent::Destroyed:
            if (label == "connections_inspector") {
                connections::stop_monitor_now(state);
            }
            break;
    }
}

}  // namespace ravu2::window
