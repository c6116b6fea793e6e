/*
 * Wires one running instance together and forwards the host's calls into it. The constructor
 * builds the runtime, then the shared state, then the `App` that refers to both, and registers the
 * channels on the router. An invoke becomes a task on the runtime that parses the text, routes the
 * request and hands the outcome to `done`.
 */
#include "application.hpp"

#include "logging.hpp"
#include "setup.hpp"
#include "singbox/render.hpp"
#include "singbox/resource_hooks.hpp"

namespace ravu2 {

Application::Application(Shell& shell, ApplicationOptions options)
    : options_(options),
      runtime_(std::make_unique<AsyncRuntime>()),
      state_(std::make_unique<BridgeState>()),
      app_(std::make_unique<App>(shell, *runtime_, *state_)) {
    // The login-autostart facility exists only outside smoke-test mode.
    if (!options_.smoke_mode)
        app_->set_autostart(std::make_shared<LoginAutostart>("RAVU2", current_executable(), default_autostart_dir()));
    init_logging(shell.app_dir(AppDir::Log), options_.log_to_stderr);
    commands::register_all_channels(router_);
    singbox::install_resource_hooks(*app_);
    singbox::install_runtime_config_renderer();
}

// Must come before the members are destroyed: the router and the app are declared after the
// runtime and go first, while invoke tasks reach both through `self`.
Application::~Application() { runtime_->shutdown(); }

void Application::setup() { setup_application(*app_, options_.smoke_mode); }

bool Application::dispatch_invoke(std::string_view command, std::string args_json, std::string window_label,
                                  InvokeDone done) {
    // On another name `done` is never called; the false result is the whole answer.
    if (command != kInvokeCommand) return false;
    ipc_invoke(std::move(args_json), std::move(window_label), std::move(done));
    return true;
}

void Application::ipc_invoke(std::string args_json, std::string window_label, InvokeDone done) {
    // The lambda captures nothing and takes everything as parameters: those are kept in the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement.
    runtime_->spawn([](Application* self, std::string args, std::string window, InvokeDone done) -> Task<void> {
        auto request = read_invoke_request(args);
        if (!request) {
            done(false, request.error());
            co_return;
        }
        done(true, co_await ravu2::ipc_invoke(*self->app_, self->router_, std::move(window), std::move(*request)));
    }(this, std::move(args_json), std::move(window_label), std::move(done)));
}

ExitDecision Application::request_exit(ExitOrigin origin) { return handle_exit_request(*app_, origin); }

void Application::handle_menu_event(std::string_view id) {
    // A click is dropped when no hook is set.
    if (app_->hooks().handle_tray_menu_event) app_->hooks().handle_tray_menu_event(*app_, id);
}

}  // namespace ravu2
