/*
 * Carries out what the user picks in the tray menu. handle_tray_menu_event maps an item's id to an
 * action; choices are saved to the store first, then announced as events and applied to the
 * running VPN. Slow VPN work is spawned on the executor as coroutines, while the clipboard copy
 * runs on the calling thread. The shared tray_toggle_in_flight flag is set when a toggle is
 * accepted and cleared by its task, and in between it turns away further toggles and work mode
 * switches.
 */
#include "tray/tray_actions.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <spdlog/spdlog.h>

#include "connections/inspector_window.hpp"
#include "runtime/selectors.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "store/settings_store.hpp"
#include "core/text.hpp"
#include "tray/tray_lifecycle.hpp"
#include "vpn_process/vpn_process.hpp"
#include "window/window.hpp"

// Handed to posix_spawnp so that the clipboard tools inherit the session's variables, such as
// DISPLAY and WAYLAND_DISPLAY, which they need to reach the desktop.
extern char** environ;

namespace ravu2::tray {
namespace {

using vpn_process::OperationTrigger;
using vpn_process::VpnRuntimeOperation;

// Applies to each tool in turn, not to the whole copy: three tools that all run out of time take
// about 15 seconds.
constexpr auto kClipboardToolLimit = std::chrono::seconds(5);

// A status that cannot be read counts as not matching.
bool status_is(App& app, VpnStatus wanted) {
    auto status = app.state().vpn.status();
    return status && status->status == wanted;
}

// The choice is already saved when this is called, so an exception from emitting must not stop the
// restart or redraw that follows.
void emit_quietly(App& app, std::string_view event, json payload) {
    try {
        app.emit(event, payload);
    } catch (const std::exception&) {
    }
}

// An operation started from the tray failed while the user may be looking at neither
// window: the main window comes forward (re-created when it was closed into the tray, in
// front of the inspector otherwise), where the failure is shown: the sign-in for a start
// without an account, the connection error dialog for a start or stop that failed. An
// operation refused because another one runs changed nothing; the windows show that one.
void show_failure_in_main_window(App& app, const AppError& error) {
    if (error.code == vpn_process::operation_in_progress_error().code) return;
    window::reveal_main_window(app);
}

// The client is taken by value: the coroutine's frame then owns a share of it and keeps it alive
// while the task is suspended.
Task<void> toggle_task(App& app, std::shared_ptr<const HttpClient> client) {
    const std::string profile = resolve_profile_id_for_tray(app);
    auto result = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Toggle(profile),
                                                                  OperationTrigger::User);
    if (!result) {
        spdlog::warn("[tray] Failed to toggle VPN from tray: {}", to_debug_string(result.error()));
        show_failure_in_main_window(app, result.error());
    }
    // Reached after success and after a reported failure alike. It comes before the refresh so
    // that a redraw looking at the flag finds the toggle finished.
    app.state().tray_toggle_in_flight.store(false);
    (void)refresh_tray(app);
}

Task<void> restart_task(App& app) {
    auto client = app.state().http_client;
    // Resolved before the stop, so the start uses the node chosen at this moment even if the
    // selection changes in between.
    const std::string profile = resolve_profile_id_for_tray(app);
    (void)co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Stop(), OperationTrigger::User);
    // The result of the stop is ignored and the start is tried regardless; only the start's error
    // is logged and shown.
    auto started = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Start(profile),
                                                                   OperationTrigger::User);
    if (!started) {
        spdlog::warn("[tray] Failed to restart VPN runtime after work mode switch: {}", to_debug_string(started.error()));
        show_failure_in_main_window(app, started.error());
    }
}

// source is a string by value because the task can outlive the caller's text. A failure is only
// logged, and the saved selection stands.
Task<void> selectors_task(App& app, std::shared_ptr<const HttpClient> client, std::string source) {
    auto r = co_await runtime::switch_selectors_to_saved_choice(app, *client, source);
    if (!r)
        spdlog::warn("[sing-box] Failed to apply runtime selection switch after {}: {}", source,
                     to_debug_string(r.error()));
}

void select_from_tray(App& app, const char* key, const std::string& value, const char* source, const char* warning) {
    // The format text arrives as a parameter, so fmt::runtime is needed to get past the
    // compile-time check. Each warning passed in must have exactly one {} for the error.
    auto log = [&](const AppError& e) { spdlog::warn(fmt::runtime(warning), to_debug_string(e)); };
    auto current = store::load_selection(app);
    if (!current) return log(current.error());
    const UserSelection next = merge_selection(*current, json{{key, value}});
    // Choosing the node that is already selected still saves and redraws, but sends no event and
    // switches no selectors.
    const bool changed = !(next == *current);
    if (auto saved = store::save_selection(app, next); !saved) return log(saved.error());
    if (changed) {
        emit_quietly(app, "selection:onChange", json{{"selection", to_json(next)}, {"ts", now_ms_u64()}});
        spawn_apply_selectors_after_tray_selection(app, source);
    }
    if (auto r = refresh_tray(app); !r) log(r.error());
}

// Runs one tool with `text` on its standard input; true when it ended with status 0 in time.
bool run_clipboard_tool(const ClipboardTool& tool, const std::string& text, std::chrono::milliseconds limit) {
    int in[2];
    // With O_CLOEXEC the tool does not inherit the write end. If it did, it would hold its own
    // input open and never see the end of it. The copy made by adddup2 below lacks the flag and so
    // survives as its standard input.
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // xclip and xsel leave a child behind that serves the selection: it must
    // not hold our own output streams open.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The pointers borrow the tool's strings, which outlive the spawn call. The list must end with
    // a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.program.c_str()));
    for (const auto& a : tool.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searches PATH. A tool that is not installed fails here or ends with a non-zero status; both
    // give false, and the caller moves on to the next one.
    const int spawned = ::posix_spawnp(&pid, tool.program.c_str(), &actions, nullptr, argv.data(), environ);
    // Our read end is closed right after this, so once the tool is gone a write fails instead of
    // waiting on a full pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
        ::close(in[1]);
        return false;
    }
    // A write error (the tool closed its input early) is ignored; SIGPIPE is ignored process-wide.
    for (std::size_t done = 0; done < text.size();) {
        // One call may take only part of the text: if 60 of 100 bytes go out, the next round sends
        // the other 40 from offset 60.
        const ssize_t n = ::write(in[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Closing the write end just before this tells the tool that its input is complete; only then
    // does the wait for its exit begin.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the tool is still running, which lets the loop check the
        // deadline between sleeps of 10 ms.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        // The child can no longer be waited for, so its outcome is unknown and counts as failure.
        if (r < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            spdlog::warn("[tray] Clipboard tool {} did not finish in time; stopped it", tool.program);
            ::kill(pid, SIGKILL);
            // Collects the killed child so that it does not remain as a zombie; a signal
            // interrupting the wait just repeats it.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exit status has meaning only after a normal exit; a tool ended by a signal counts as
    // failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// " n1 " gives "n1"; a blank id, no id or a selection that cannot be loaded gives "default".
std::string resolve_profile_id_for_tray(App& app) {
    auto selection = store::load_selection(app);
    if (selection && selection->node_id) {
        std::string id = trim(*selection->node_id);
        if (!id.empty()) return id;
    }
    return "default";
}

void toggle_vpn_from_tray(App& app) {
    // exchange tests and sets in one atomic step: of two quick clicks the first gets false and
    // goes on, the second gets true and returns. toggle_task clears the flag.
    if (app.state().tray_toggle_in_flight.exchange(true)) return;
    (void)refresh_tray(app);
    app.executor().spawn(toggle_task(app, app.state().http_client));
}

void select_work_mode_from_tray(App& app, const std::string& mode) {
    auto log = [](const AppError& e) { spdlog::warn("[tray] Failed to switch work mode: {}", to_debug_string(e)); };
    // Checked before anything is saved, so a refused switch leaves the settings untouched.
    if (app.state().tray_toggle_in_flight.load()) {
        spdlog::warn("[tray] Reject work mode switch while VPN toggle in flight");
        return;
    }
    if (status_is(app, VpnStatus::Connecting)) {
        spdlog::warn("[tray] Reject work mode switch while VPN connecting");
        return;
    }
    auto current = store::load_settings(app);
    if (!current) return log(current.error());
    if (current->proxy_mode == mode) {
        // Nothing is saved or restarted, but the desktop has toggled the
        // clicked check item off: redraw so the current mode stays checked.
        (void)refresh_tray(app);
        return;
    }
    const settings::Settings next = settings::merge_settings(*current, json{{"proxyMode", mode}});
    // The mode differs at this point, but merging decides the result; if it leaves the settings
    // equal, there is no event and no restart.
    const bool changed = !(next == *current);
    if (auto saved = store::save_settings(app, next); !saved) return log(saved.error());
    if (changed) {
        emit_quietly(app, "settings:onChange", json{{"settings", settings::to_json(next)}, {"ts", now_ms_u64()}});
        // Only a connected VPN is restarted to take up the mode; in other states the choice is
        // just saved.
        if (status_is(app, VpnStatus::Connected)) app.executor().spawn(restart_task(app));
    }
    if (auto r = refresh_tray(app); !r) log(r.error());
}

void spawn_apply_selectors_after_tray_selection(App& app, std::string source) {
    app.executor().spawn(selectors_task(app, app.state().http_client, std::move(source)));
}

std::string terminal_proxy_command(std::uint16_t port) {
    const std::string p = std::to_string(port);
    return "export http_proxy=http://127.0.0.1:" + p + " https_proxy=http://127.0.0.1:" + p +
           " all_proxy=socks5://127.0.0.1:" + p;
}

std::uint16_t terminal_proxy_port(App& app) {
    // The running VPN's port comes first, since the saved setting may have changed after it was
    // started.
    if (auto runtime = vpn_process::active_runtime_snapshot(app.state())) return runtime->mixed_port;
    auto s = store::load_settings(app);
    const std::uint16_t port = s ? s->mixed_port : settings::default_settings().mixed_port;
    // 0 is no port to connect to, so it is replaced by the default.
    return port == 0 ? settings::kDefaultMixedPort : port;
}

// In order of preference: the Wayland tool, then the two for X11. The list is built once, so the
// returned reference stays valid.
const std::vector<ClipboardTool>& clipboard_tools() {
    static const std::vector<ClipboardTool> tools = {
        {"wl-copy", {}},
        {"xclip", {"-selection", "clipboard"}},
        {"xsel", {"--clipboard", "--input"}},
    };
    return tools;
}

bool copy_with_clipboard_tools(const std::string& text, const std::vector<ClipboardTool>& tools,
                               std::chrono::milliseconds limit) {
    // Stops at the first tool that succeeds, so later ones do not run; an empty list gives false.
    for (const auto& tool : tools)
        if (run_clipboard_tool(tool, text, limit)) return true;
    return false;
}

void copy_terminal_proxy_command(App& app) {
    const std::string text = terminal_proxy_command(terminal_proxy_port(app));
    if (copy_with_clipboard_tools(text, clipboard_tools(), kClipboardToolLimit))
        spdlog::info("[tray] Terminal proxy command copied to clipboard: {}", text);
    else
        spdlog::warn("[tray] Failed to copy terminal proxy command to clipboard");
}

// What follows a prefix is the value: "tray:node:n1" selects "n1". No prefix is the start of
// another, so their order does not matter, and an unknown id does nothing.
void handle_tray_menu_event(App& app, std::string_view id) {
    constexpr std::string_view kWorkMode = "tray:work-mode:", kMode = "tray:mode:", kNode = "tray:node:";
    if (id == "tray:quit") {
        // The callback holds app by reference, so app must still exist when the shell answers;
        // without a go-ahead the program keeps running.
        app.shell().before_quit([&app](bool go_ahead) {
            if (go_ahead) app.request_exit(0);
        });
    } else if (id == "tray:toggle-vpn") {
        toggle_vpn_from_tray(app);
    } else if (id == "tray:open-window") {
        window::reveal_main_window(app);
    } else if (id == "tray:open-connections") {
        // The menu has nowhere to show a failure.
        (void)connections::open_inspector_window(app, "connections");
    } else if (id.starts_with(kWorkMode)) {
        select_work_mode_from_tray(app, std::string(id.substr(kWorkMode.size())));
    } else if (id == "tray:copy-terminal-proxy") {
        copy_terminal_proxy_command(app);
    } else if (id.starts_with(kMode)) {
        select_from_tray(app, "modeKey", std::string(id.substr(kMode.size())), "tray:mode", "[tray] Failed to switch mode: {}");
    } else if (id.starts_with(kNode)) {
        select_from_tray(app, "nodeId", std::string(id.substr(kNode.size())), "tray:node", "[tray] Failed to switch node: {}");
    }
}

}  // namespace ravu2::tray
