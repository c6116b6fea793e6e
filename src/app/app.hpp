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
    std::shared_ptr<const LoginAutostart> autostart_;
};

}  // namespace ravu2
