#pragma once
// Start-up, the invoke entry point and exit handling, shared by every host.

#include <functional>
#include <memory>
#include <string>

#include "app.hpp"
#include "commands/router.hpp"

namespace ravu2 {

struct ApplicationOptions {
    bool smoke_mode = false;
    bool log_to_stderr = false;
};

class Application {
public:
    Application(Shell& shell, ApplicationOptions options);
    ~Application();

    App& app() { return *app_; }
    bool smoke_mode() const { return options_.smoke_mode; }

    // The setup step: repairs left by an earlier run, background tasks.
    void setup();

    // The `ipc_invoke` command. `args_json` is the invoke's argument object
    // ({"request": {...}}). `done` receives either the envelope text (accepted
    // true) or the rejection text for an unreadable request (accepted false).
    // Runs as its own task on the runtime; `done` is called from a runtime thread.
    void ipc_invoke(std::string args_json, std::string window_label,
                    std::function<void(bool accepted, std::string text)> done);

    // Any request to end the program (tray quit, heartbeat, smoke test, end of input).
    void request_exit();

private:
    ApplicationOptions options_;
    std::unique_ptr<AsyncRuntime> runtime_;
    std::unique_ptr<BridgeState> state_;
    std::unique_ptr<App> app_;
    commands::Router router_;
};

// Reads the value under "request" of the invoke's argument object.
Result<commands::IpcInvokeRequest> read_invoke_request(std::string_view args_json);

bool smoke_mode_from_env();
void write_startup_smoke_marker(std::string_view phase, bool ready);

}  // namespace ravu2
