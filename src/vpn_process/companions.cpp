// The engine's companions: started together once an engine is up, each
// ending with that engine process.

#include <spdlog/spdlog.h>

#include "singbox/lan_guard.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

// An engine that does not take a new list of this machine's addresses for LAN
// sharing is restarted onto it.
Task<void> restart_onto_own_addresses(App& app, ClientRef client, std::string profile_id) {
    auto r = co_await restart_vpn_runtime(app, std::move(client), std::move(profile_id));
    if (!r)
        spdlog::warn("[lan] Failed to restart the engine onto this machine's addresses: {}",
                     to_debug_string(r.error().error));
}

}  // namespace

EngineLives current_engine_lives(App& app) {
    const std::uint64_t engine = app.state().vpn.engine();
    return [&app, engine] { return engine != 0 && app.state().vpn.engine() == engine; };
}

void start_engine_companions(App& app, EngineCompanions companions) {
    const EngineLives lives = current_engine_lives(app);
    if (companions.tun_watchdog) spawn_tun_recovery_watchdog(app, companions.client, lives);
    auto reapply = [&app, client = companions.client, profile = companions.profile_id] {
        app.executor().spawn(restart_onto_own_addresses(app, client, profile));
    };
    singbox::watch_own_addresses_for_engine(app, companions.lan_sharing, lives, std::move(reapply));
    reset_and_spawn_health_observer(app, companions.client, lives);
    reset_and_schedule_network_check(app, companions.client_runtime_id);
    spawn_apply_selectors_after_start(app, companions.client);
}

}  // namespace ravu2::vpn_process
