#pragma once
// The application as every host runs it: shared state, log, router, the setup
// step, the invoke command and exit requests.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/strand.hpp>

#include "app/app.hpp"
#include "commands/router.hpp"
#include "application/exit_handler.hpp"
#include "application/invoke.hpp"
#include "application/startup.hpp"

namespace ravu2 {

struct ApplicationOptions {
    bool smoke_mode = false;
    // The headless host keeps standard output for its JSON lines and logs to standard error.
    bool log_to_stderr = false;
};

// Builds the `App` with the host's desktop and tray interfaces and answers its
// exit requests through the exit handler.
class Application final : public ExitRequester {
public:
    // Registers the shared state, the log facility and every channel arm.
    Application(Shell& shell, Tray& tray, ApplicationOptions options);
    ~Application();

    App& app() { return *app_; }
    commands::Router& router() { return router_; }
    bool smoke_mode() const { return options_.smoke_mode; }

    // The setup step (setup_application with the smoke flag).
    void setup();

    using InvokeDone = std::function<void(bool accepted, std::string text)>;

    // The shell's invoke handler. Only the command named exactly "ipc_invoke" is
    // handled (returns true; the call runs as its own task on the runtime and
    // `done` is called from a runtime thread with the envelope text, or with
    // accepted false and the rejection text for an unreadable request). Any other
    // name returns false and is left to the shell.
    bool dispatch_invoke(std::string_view command, std::string args_json, std::string window_label, InvokeDone done);

    // `ipc_invoke` itself; `args_json` is the invoke's argument object ({"request": {...}}).
    void ipc_invoke(std::string args_json, std::string window_label, InvokeDone done);

    // The shell's exit request (run-event handler).
    ExitDecision request_exit(ExitOrigin origin = ExitOrigin::Requested);

    // A click on a tray-menu item, handed unchanged to the tray on a strand of
    // the blocking pool (clicks run one at a time, in order, off the caller's thread).
    void handle_menu_event(std::string_view id);

    // ExitRequester: a lower module's request to end the program (never refused;
    // the program ends with code 0 whatever code is asked for).
    void request_exit(int code) override;

private:
    ApplicationOptions options_;
    std::unique_ptr<AsyncExecutor> executor_;
    std::unique_ptr<BridgeState> state_;
    std::unique_ptr<App> app_;
    commands::Router router_;
    asio::strand<asio::thread_pool::executor_type> tray_strand_;
};

}  // namespace ravu2
