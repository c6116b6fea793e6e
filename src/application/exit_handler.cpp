#include "application/exit_handler.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#include "platform/system_proxy_guard.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2 {
namespace {

class RuntimeEngineExit final : public EngineExit {
public:
    Task<Status> stop(App& app) override { return stop_engine(app); }
    void force_kill(App& app) override { (void)vpn_process::force_kill_owned_local_runtime(app); }

private:
    static Task<Status> stop_engine(App& app) {
        auto r = co_await vpn_process::stop_vpn_runtime_inner(app);
        if (!r) co_return std::unexpected(r.error());
        co_return Status{};
    }
};

void restore_desktop_proxy(App& app) {
    // A failure leaves the guard file for the next start's setup step to restore from.
    if (auto r = platform::restore_system_proxy_from_guard(app); !r)
        spdlog::warn("[app] Failed to restore the desktop proxy before exit: {}", to_debug_string(r.error()));
}

// The engine stop of the exit: a stop that throws counts as a failed stop.
Task<Result<json>> exit_stop(App& app, EngineExit& engine) {
    Status stopped;
    try {
        stopped = co_await engine.stop(app);
    } catch (const std::exception& e) {
        stopped = fail("VPN_STOP_FAILED", std::string("The VPN runtime stop failed: ") + e.what());
    }
    if (!stopped) co_return std::unexpected(stopped.error());
    co_return json{};
}

}  // namespace

EngineExit& runtime_engine_exit() {
    static RuntimeEngineExit engine;
    return engine;
}

ExitDecision handle_exit_request(App& app, ExitOrigin origin, EngineExit& engine) {
    // Requests are handled one at a time, wherever they come from.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    BridgeState& state = app.state();
    const bool close_pending = state.main_close_pending.exchange(false);
    const auto phase = state.exit_phase.load();
    // Only the shell's own request that follows closing the main window to the
    // tray is refused; a quit asked for by anyone else always goes ahead.
    if (close_pending && phase == 0 && origin == ExitOrigin::LastWindowClosed) return ExitDecision::Refused;

    switch (phase) {
        case static_cast<std::uint8_t>(ExitPhase::Stopping):
        case static_cast<std::uint8_t>(ExitPhase::Forcing):
            state.exit_phase.store(static_cast<std::uint8_t>(ExitPhase::Forcing));
            spdlog::warn(
                "[app] event=app.exit.force.begin message='User requested second exit during stopping, forcing "
                "immediate exit'");
            app.executor().spawn(forced_exit_task(app, engine));
            return ExitDecision::ForcedStarted;
        case static_cast<std::uint8_t>(ExitPhase::Finished):
            return ExitDecision::Ignored;
        default:
            state.exit_phase.store(static_cast<std::uint8_t>(ExitPhase::Stopping));
            state.quitting.store(true);
            app.executor().spawn(graceful_exit_task(app, engine));
            return ExitDecision::GracefulStarted;
    }
}

Task<void> graceful_exit_task(App& app, EngineExit& engine) {
    spdlog::info("[app] event=app.exit.stop.begin");
    // The stop is one runtime operation: it only tries the permit.
    auto stopped = co_await vpn_process::with_operation(app, vpn_process::OperationKind::Stop,
                                                        vpn_process::OperationTrigger::Automatic,
                                                        [&app, &engine] { return exit_stop(app, engine); });
    if (!stopped) {
        spdlog::warn("[app] Failed to stop VPN runtime before exit: {}", to_debug_string(stopped.error()));
        // The stop may have been refused (another operation holds the runtime)
        // or failed half way: never leave the engine running past our exit.
        engine.force_kill(app);
    }
    restore_desktop_proxy(app);
    app.state().exit_phase.store(static_cast<std::uint8_t>(ExitPhase::Finished));
    app.tray().remove(app);
    spdlog::info("[app] event=app.exit.finish");
    spdlog::default_logger()->flush();
    app.shell().exit_process(0);
}

Task<void> forced_exit_task(App& app, EngineExit& engine) {
    engine.force_kill(app);
    restore_desktop_proxy(app);
    app.tray().remove(app);
    spdlog::default_logger()->flush();
    app.shell().exit_process(0);
    co_return;
}

}  // namespace ravu2
