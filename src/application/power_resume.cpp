#include "application/power_resume.hpp"

#include <fstream>

#include <spdlog/spdlog.h>

#include "core/diagnostic_timeline.hpp"
#include "lan/lan.hpp"
#include "network_env/network_env.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/timings.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2 {

namespace {

std::chrono::milliseconds clock_offset(const std::string& file) {
    std::ifstream in(file);
    long long ms = 0;
    if (in >> ms) return std::chrono::milliseconds(ms);
    return std::chrono::milliseconds(0);
}

VpnStatus current_status(App& app) { return app.state().vpn.status_or_disconnected(); }

}  // namespace

ResumeClock clock_from_env() {
    auto file = vpn_process::test_overrides_allowed() ? env_non_empty("RAVU2_TEST_CLOCK_FILE") : std::nullopt;
    if (!file)
        return {[] { return std::chrono::steady_clock::now(); }, [] { return std::chrono::system_clock::now(); }};
    return {[f = *file] { return std::chrono::steady_clock::now() + clock_offset(f); },
            [f = *file] { return std::chrono::system_clock::now() + clock_offset(f); }};
}

bool is_resume_gap(std::uint64_t monotonic_gap_ms, std::int64_t wall_gap_ms, std::uint64_t limit_ms) {
    return monotonic_gap_ms > limit_ms || wall_gap_ms > static_cast<std::int64_t>(limit_ms);
}

Task<void> power_resume_watcher(App& app, std::shared_ptr<const HttpClient> client, ResumeClock clock) {
    using namespace std::chrono;
    const auto& t = vpn_process::timings();
    auto prev_mono = clock.monotonic();
    auto prev_wall = clock.wall();
    for (;;) {
        co_await sleep_for(t.resume_tick);
        const auto mono = clock.monotonic();
        const auto wall = clock.wall();
        const auto mono_gap = static_cast<std::uint64_t>(std::max<long long>(0, duration_cast<milliseconds>(mono - prev_mono).count()));
        const auto wall_gap = static_cast<std::int64_t>(duration_cast<milliseconds>(wall - prev_wall).count());
        prev_mono = mono;
        prev_wall = wall;
        if (!is_resume_gap(mono_gap, wall_gap, static_cast<std::uint64_t>(t.resume_gap.count()))) continue;

        const VpnStatus status = current_status(app);
        const std::string status_text(vpn_status_text(status));
        auto record = vpn_process::active_runtime_snapshot(app.state());
        const std::string runtime_id = record ? record->client_runtime_id : "none";
        spdlog::info("event=power.resume clientRuntimeId={} elapsedSec={} instantDeltaMs={} wallDeltaMs={} vpnStatus={}",
                     runtime_id, wall_gap / 1000, mono_gap, wall_gap, status_text);
        diagnostic_timeline::record(
            "power.resume", json{{"clientRuntimeId", runtime_id},
                                 {"elapsedSeconds", wall_gap / 1000},
                                 {"instantDeltaMs", mono_gap},
                                 {"wallDeltaMs", wall_gap},
                                 {"vpnStatus", status_text}});
        network_env::schedule_network_env_change_check(app, runtime_id);
        bool expected = false;
        if (status == VpnStatus::Connected && app.state().auto_reconnect_in_progress.compare_exchange_strong(expected, true)) {
            spdlog::info("[VPN] System resume detected while connected; starting automatic reconnect");
            app.executor().spawn(resume_auto_reconnect(app, client));
        }
    }
}

Task<void> resume_auto_reconnect(App& app, std::shared_ptr<const HttpClient> client) {
    using vpn_process::VpnRuntimeOperation;
    auto& st = app.state();
    const auto& t = vpn_process::timings();
    struct ClearFlag {
        BridgeState& st;
        ~ClearFlag() { st.auto_reconnect_in_progress = false; }
    } clear{st};
    const auto epoch = st.vpn.operation_epoch();
    if (auto stopped = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Stop());
        !stopped) {
        spdlog::error("[VPN] Failed to stop runtime during sleep reconnect: {}", to_debug_string(stopped.error()));
        co_return;
    }
    for (std::uint32_t attempt = 1; attempt <= t.reconnect_attempts; ++attempt) {
        co_await sleep_for(t.reconnect_wait);
        if (st.vpn.operation_epoch() != epoch) {
            spdlog::info("[VPN] Reconnect aborted: user initiated a manual operation during sleep wait.");
            co_return;
        }
        if (current_status(app) == VpnStatus::Connected) {
            spdlog::info("[VPN] VPN has already reconnected successfully.");
            co_return;
        }
        if (!co_await lan::is_physical_network_ready(app)) {
            spdlog::warn("[VPN] Physical network not ready on attempt {}, skipping start_vpn_runtime.", attempt);
            continue;
        }
        std::string profile = "default";
        if (auto sel = store::load_selection(app); sel && sel->node_id) profile = *sel->node_id;
        spdlog::info("[VPN] Attempt {} to restart VPN runtime with profile: {}", attempt, profile);
        auto started = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Start(profile));
        if (started) {
            spdlog::info("[VPN] Reconnected successfully on attempt {}", attempt);
            co_return;
        }
        spdlog::warn("[VPN] Reconnect attempt {} failed: {}", attempt, to_debug_string(started.error()));
    }
}

}  // namespace ravu2
