#include "application/application.hpp"

#include <csignal>

#include <asio/post.hpp>

#include "app/autostart.hpp"
#include "core/atomic_file.hpp"
#include "core/logging.hpp"
#include "application/setup.hpp"
#include "vpn_process/vpn_process.hpp"
#include "singbox/render.hpp"

namespace ravu2 {

Application::Application(Shell& shell, Tray& tray, ApplicationOptions options)
    : options_(options),
      executor_(std::make_unique<AsyncExecutor>()),
      state_(std::make_unique<BridgeState>()),
      app_(std::make_unique<App>(shell, tray, *this, *executor_, *state_)),
      tray_strand_(asio::make_strand(executor_->blocking_pool().get_executor())) {
    // A write to a socket or pipe whose reader has gone reports EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The login-autostart facility exists only outside smoke-test mode.
    if (!options_.smoke_mode)
        app_->set_autostart(std::make_shared<LoginAutostart>("RAVU2", current_executable(), default_autostart_dir()));
    // The application's own folders hold the stores, keys and logs: owner-only,
    // also where an earlier version made them with the umask's 0755.
    for (AppDir which : {AppDir::Data, AppDir::Log, AppDir::Cache, AppDir::Config})
        if (auto dir = shell.app_dir(which)) files::tighten_private_directory(*dir);
    init_logging(shell.app_dir(AppDir::Log), options_.log_to_stderr);
    commands::register_all_channels(router_);
}

Application::~Application() { executor_->shutdown(); }

void Application::setup() { setup_application(*app_, options_.smoke_mode); }

bool Application::dispatch_invoke(std::string_view command, std::string args_json, std::string window_label,
                                  InvokeDone done) {
    if (command != kInvokeCommand) return false;
    ipc_invoke(std::move(args_json), std::move(window_label), std::move(done));
    return true;
}

void Application::ipc_invoke(std::string args_json, std::string window_label, InvokeDone done) {
    // The delivery position is taken here, on the thread that delivers the
    // pages' calls and in their order, before the worker threads run them.
    const std::uint64_t arrival = app_->state().ipc_arrival_sequence.fetch_add(1) + 1;
    executor_->spawn([](Application* self, std::string args, std::string window, InvokeDone done,
                       std::uint64_t arrival) -> Task<void> {
        auto request = read_invoke_request(args);
        if (!request) {
            done(false, request.error());
            co_return;
        }
        request->arrival = arrival;
        done(true, co_await ravu2::ipc_invoke(*self->app_, self->router_, std::move(window), std::move(*request)));
    }(this, std::move(args_json), std::move(window_label), std::move(done), arrival));
}

ExitDecision Application::request_exit(ExitOrigin origin) { return handle_exit_request(*app_, origin); }

void Application::handle_menu_event(std::string_view id) {
    // Called on the desktop's main thread: the click's work (store, clipboard
    // tools, tray refreshes that need the main thread) runs on the strand.
    asio::post(tray_strand_, [app = app_.get(), id = std::string(id)] { app->tray().handle_menu_event(*app, id); });
}

// Every request to end the program goes through the one exit handler; the
// program always ends with code 0 there, whatever code the request carries.
void Application::request_exit(int) { handle_exit_request(*app_, ExitOrigin::Requested); }

}  // namespace ravu2
