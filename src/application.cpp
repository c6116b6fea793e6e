#include "application.hpp"

#include <cstdio>
#include <fstream>

#include <spdlog/spdlog.h>

#include "build_config.hpp"
#include "logging.hpp"
#include "singbox/render.hpp"
#include "singbox/resource_hooks.hpp"

namespace ravu2 {

bool smoke_mode_from_env() { return env_non_empty("MIRQ_STARTUP_SMOKE_TEST").has_value(); }

void write_startup_smoke_marker(std::string_view phase, bool ready) {
    if (!smoke_mode_from_env()) return;
    auto path = env_non_empty("MIRQ_STARTUP_SMOKE_MARKER");
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);
    json marker = {{"arch", "x86_64"}, {"phase", std::string(phase)}, {"platform", "linux"},
                   {"ready", ready}, {"version", std::string(kAppVersion)}};
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << marker.dump();
    out.close();
    if (!out) std::fprintf(stderr, "[startup-smoke] failed to write %s: %s\n", path->c_str(), "write failed");
}

Application::Application(Shell& shell, ApplicationOptions options)
    : options_(options),
      runtime_(std::make_unique<AsyncRuntime>()),
      state_(std::make_unique<BridgeState>()),
      app_(std::make_unique<App>(shell, *runtime_, *state_)) {
    init_logging(shell.app_dir(AppDir::Log), options_.log_to_stderr);
    commands::register_all_channels(router_);
    singbox::install_resource_hooks(*app_);
    singbox::install_runtime_config_renderer();
}

Application::~Application() { runtime_->shutdown(); }

void Application::setup() {
    write_startup_smoke_marker("setup-start", false);
    write_startup_smoke_marker("setup-complete", true);
    if (options_.smoke_mode) {
        runtime_->spawn([](App& app) -> Task<void> {
            co_await sleep_for(std::chrono::milliseconds(500));
            app.shell().exit_process(0);
        }(*app_));
    }
}

Result<commands::IpcInvokeRequest> read_invoke_request(std::string_view args_json) {
    json args = json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object() || !args.contains("request"))
        return fail("INVALID_ARGS", "command ipc_invoke missing required key request");
    const json& r = args["request"];
    commands::IpcInvokeRequest req;
    if (r.is_object()) {
        auto ch = r.find("channel");
        if (ch == r.end() || !ch->is_string())
            return fail("INVALID_ARGS", "invalid args `request` for command `ipc_invoke`: missing or invalid field `channel`");
        req.channel = ch->get<std::string>();
        auto pl = r.find("payload");
        req.payload = pl == r.end() ? json(nullptr) : *pl;
        return req;
    }
    return fail("INVALID_ARGS", "invalid args `request` for command `ipc_invoke`: invalid type");
}

void Application::ipc_invoke(std::string args_json, std::string window_label,
                             std::function<void(bool, std::string)> done) {
    runtime_->spawn([](Application* self, std::string args, std::string window,
                       std::function<void(bool, std::string)> done) -> Task<void> {
        auto req = read_invoke_request(args);
        if (!req) {
            done(false, req.error().message);
            co_return;
        }
        auto outcome = co_await self->router_.handle_invoke(*self->app_, window, *req);
        done(true, envelope_text(outcome));
    }(this, std::move(args_json), std::move(window_label), std::move(done)));
}

void Application::request_exit() {
    // Graceful stop, then end the process.
    app_->shell().remove_tray();
    app_->shell().exit_process(0);
}

}  // namespace ravu2
