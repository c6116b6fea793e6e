// The TUN recovery watchdog: watches the physical network under a TUN
// runtime and restarts the runtime when the tunnel stops carrying traffic.

#include <spdlog/spdlog.h>

#include "core/build_config.hpp"
#include "platform/network_snapshot.hpp"
#include "vpn_process/timings.hpp"
#include "runtime/latency.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

constexpr const char* kGiveUpDetail =
    "TUN tunnel lost real connectivity and automatic recovery failed repeatedly; please reconnect manually";

std::string connectivity_url() { return build_config_string("latencyTestUrl"); }

// Runs the snapshot through app.blocking so that the coroutine waits for it instead of doing the
// work itself.
Task<std::optional<platform::NetworkEnvSnapshot>> capture(App& app) {
    co_return co_await app.blocking([] { return platform::capture_network_env(); });
}

// Works in two modes. Normal mode only compares network snapshots; a difference switches to fast
// mode, which probes through the tunnel until two successes in a row end it or two failures in a
// row lead to a restart. The client and the liveness callback are taken by value, so the coroutine
// frame keeps them across every wait.
Task<void> tun_recovery_watchdog(App& app, ClientRef client, EngineLives engine_lives, std::uint64_t generation) {
    auto& st = app.state();
    const auto& t = timings();
    bool fast = false;
    std::uint32_t failures = 0, successes = 0;
    auto baseline = co_await capture(app);
    spdlog::info("[vpn] TUN watchdog started; network environment baseline {}", baseline ? "taken" : "unavailable");
    for (;;) {
        co_await sleep_for(fast ? t.watchdog_fast : t.watchdog_normal);
        auto record = active_runtime_snapshot(st);
        // Checked after each sleep, before any probe or restart: a newer watchdog, a dead engine,
        // a user stop or a runtime that is no longer privileged ends this one.
        if (st.tun_watchdog_generation.load() != generation || !engine_lives() || !st.vpn.runtime_connected() ||
            st.user_stop_requested.load() || !record || !record->privileged)
            co_return;
        if (!fast) {
            auto current = co_await capture(app);
            // A snapshot that could not be taken, on either side, counts as no change.
            if (baseline && current && *baseline != *current) {
                spdlog::warn("[vpn] TUN watchdog detected a physical network environment change, switching to fast confirm interval");
                fast = true;
                failures = successes = 0;
            }
            continue;
        }
        auto delay = co_await runtime::test_outbound_delay(app, *client, "selectorMain", connectivity_url(),
                                                      static_cast<std::uint64_t>(t.watchdog_probe.count()));
        // Any measured delay is a success. A success clears the failures and a failure clears the
        // successes, so success, failure, success leaves successes at 1 and fast mode goes on.
        if (delay) {
            failures = 0;
            if (++successes < 2) continue;
            spdlog::info("[vpn] TUN watchdog confirm probes recovered, reverting to normal interval");
            fast = false;
            successes = 0;
            // The changed network becomes the new normal; against the old baseline the next tick
            // would see the same difference and enter fast mode again.
            baseline = co_await capture(app);
            controller(app).reset_recovery_attempts();
            continue;
        }
        successes = 0;
        if (++failures < 2) continue;
        // The record is read again because the runtime may have gone while the probe was awaited.
        auto again = active_runtime_snapshot(st);
        if (!again) co_return;
        // The count lives in the controller, since this coroutine ends after a successful restart
        // and a local count would be lost. Attempts 1 to 3 restart; the fourth gives up and
        // reports 3.
        const auto attempt = controller(app).count_recovery_attempt();
        const auto previous = attempt - 1;
        if (attempt > 3) {
            spdlog::error("[vpn] TUN watchdog giving up after {} consecutive recovery attempts without a successful probe",
                          previous);
            controller(app).set_vpn_error(app_error("TUN_RECOVERY_FAILED", kGiveUpDetail, json{{"attempts", previous}}));
            co_return;
        }
        spdlog::warn("[vpn] TUN watchdog confirmed {} consecutive failed probes, restarting runtime (attempt {})",
                     failures, attempt);
        // Stop and start under one permit: nothing can slip in between.
        auto r = co_await restart_vpn_runtime(app, client, again->profile);
        if (!r) {
            if (r.error().stage == "stop")
                spdlog::warn("[vpn] TUN watchdog failed to stop stalled runtime: {}", to_debug_string(r.error().error));
            else
                spdlog::warn("[vpn] TUN watchdog failed to restart runtime: {}", to_debug_string(r.error().error));
            // The failure count stays at 2 or more, so one further failed probe is enough for the
            // next attempt.
            continue;
        }
        spdlog::info("[vpn] TUN watchdog restarted runtime after connectivity loss");
        co_return;
    }
}

}  // namespace

void spawn_tun_recovery_watchdog(App& app, ClientRef client, EngineLives engine_lives) {
    // fetch_add returns the old value, hence the + 1: with the counter at 4 the new watchdog holds
    // 5, and one still holding 4 ends at its next check.
    const auto generation = app.state().tun_watchdog_generation.fetch_add(1) + 1;
    app.executor().spawn(tun_recovery_watchdog(app, std::move(client), std::move(engine_lives), generation));
}

}  // namespace ravu2::vpn_process
