#pragma once
// The application handle every command, handler and background task receives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "async/executor.hpp"
#include "app/autostart.hpp"
#include "app/bridge_state.hpp"
#include "app/exit_requester.hpp"
#include "app/shell.hpp"
#include "app/tray.hpp"

namespace ravu2 {

class App;

// Cross-subsystem entry points. A subsystem that others call before it has
// landed (or that would create a dependency cycle) installs its function here
// at start-up; an empty hook means "not available in this build" and callers
// fall back to the behaviour their own code documents.
struct AppHooks {
    // Runtime (engine) stop used by exit handling, sign-out and the heartbeat.
    std::function<Task<Status>(App&)> stop_vpn_runtime;
    // Force-kills the owned engine child (exit handling's last resort).
    std::function<void(App&)> force_kill_engine;
    // Restarts the engine after a settings change that its configuration depends on
    // (stop, then start with the active runtime's profile or "default"); failures are
    // "SETTINGS_RUNTIME_RESTART_FAILED" with {"reason", "stage"}. "settings:set" has
    // already checked the active-runtime slot and logged the restart line.
    std::function<Task<Status>(App&, std::vector<std::string> changed_keys)> restart_after_settings_change;
    // Switches the engine's selectors to the saved selection.
    std::function<Task<Status>(App&)> apply_selection_to_engine;

    // Engine facts and actions that engine control asks of the VPN runtime.
    // True while the engine child owned by this process has not exited.
    std::function<bool(App&)> is_local_runtime_process_running;
    // The owned child runs, or the engine named by the pid file is a live sing-box.
    std::function<bool(App&)> is_managed_runtime_running;
    // The engine named by the pid file is a live sing-box (privileged engines).
    std::function<bool(App&)> is_pid_file_engine_running;
    // Stops the owned child if alive, otherwise the engine named by the pid file.
    std::function<Task<Status>(App&)> stop_managed_runtime;
    // Makes sure a registered WARP account exists before "warp" chaining is saved.
    std::function<Task<Status>(App&)> ensure_warp_account;
    // Spawns the remote rule-set refresh and returns at once.
    std::function<void(App&)> trigger_ruleset_update;
};

// The handle every module receives: the shared state, the executor and the
// upward interfaces (desktop host, tray, exit requests). Each interface is
// given once, at construction, by whoever builds the application
// (`Application`, or a test fixture with the fakes of tests/support).
class App {
public:
    App(Shell& shell, Tray& tray, ExitRequester& exits, AsyncExecutor& executor, BridgeState& state)
        : shell_(shell), tray_(tray), exits_(exits), executor_(executor), state_(state) {}

    // The desktop host: page events, windows, folders, clipboard, process end.
    Shell& shell() { return shell_; }
    Tray& tray() { return tray_; }
    // Asks the program to end through the exit handler.
    void request_exit(int code = 0) { exits_.request_exit(code); }
    AsyncExecutor& executor() { return executor_; }
    BridgeState& state() { return state_; }
    AppHooks& hooks() { return hooks_; }

    std::optional<std::filesystem::path> dir(AppDir which) { return shell_.app_dir(which); }
    // The data directory, or an error naming it for commands that cannot work without it.
    Result<std::filesystem::path> data_dir();

    void emit(std::string_view event, const json& payload) { shell_.emit_all(event, payload); }

    // The login-autostart facility; null when it is not registered (smoke-test mode).
    const LoginAutostart* autostart() const { return autostart_.get(); }
    void set_autostart(std::shared_ptr<const LoginAutostart> facility) { autostart_ = std::move(facility); }

    template <class F>
    auto blocking(F f) {
        return run_blocking(executor_.blocking_pool(), std::move(f));
    }

private:
    Shell& shell_;
    Tray& tray_;
    ExitRequester& exits_;
    AsyncExecutor& executor_;
    BridgeState& state_;
    AppHooks hooks_;
    std::shared_ptr<const LoginAutostart> autostart_;
};

}  // namespace ravu2
