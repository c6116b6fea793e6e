#include "runtime/vpn_status.hpp"

#include <spdlog/spdlog.h>

#include "control_api/control_api.hpp"
#include "platform/system_proxy_guard.hpp"
#include "runtime/neighbours.hpp"
#include "runtime/traffic.hpp"
#include "core/text.hpp"
#include "app/vpn_operation.hpp"

namespace ravu2::runtime {

namespace {

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

json active_mixed_port(BridgeState& state) {
    auto port = state.active_runtime.with([](std::optional<ActiveRuntime>& r) -> std::optional<std::uint16_t> {
        if (!r) return std::nullopt;
        return r->mixed_port;
    });
    if (!port || !*port) return nullptr;
    return **port;
}

bool hook_true(const std::function<bool(App&)>& hook, App& app) { return hook && hook(app); }

}  // namespace

void set_vpn_status_with_connected_at_ms(App& app, const std::string& status, std::optional<std::string> detail,
                                         std::optional<std::uint64_t> connected_at_ms) {
    BridgeState& state = app.state();
    if (detail) {
        auto t = trim(*detail);
        detail = t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
    }
    const bool stopping = state.user_stop_requested.load();
    const bool to_connected = status == "connected";
    std::optional<std::uint64_t> caller_time =
        connected_at_ms && *connected_at_ms > 0 ? connected_at_ms : std::nullopt;

    struct Outcome {
        bool changed = true;
        std::string previous = "unknown";
        std::optional<std::uint64_t> connected_at;
    };
    auto outcome = state.vpn_status.with([&](VpnStatusSnapshot& rec) {
        Outcome o;
        if (to_connected) {
            if (caller_time) o.connected_at = caller_time;
            else if (rec.status == "connected" && rec.connected_at_ms) o.connected_at = rec.connected_at_ms;
            else o.connected_at = now_ms_u64();
        }
        if (rec.status == status && rec.detail == detail && rec.connected_at_ms == o.connected_at) {
            o.changed = false;
            return o;
        }
        o.previous = rec.status;
        if (rec.status == "connected" && (status == "disconnected" || status == "error") && !stopping)
            state.crash_count.fetch_add(1);
        if (status == "error") state.last_vpn_error.set(detail);
        rec.status = status;
        rec.detail = detail;
        rec.connected_at_ms = o.connected_at;
        return o;
    });
    Outcome o;
    if (outcome) {
        o = *outcome;
    } else {
        // A broken status slot: the record stays as it is, the change is still announced.
        o.previous = "unknown";
        if (to_connected) o.connected_at = caller_time ? caller_time : std::optional<std::uint64_t>(now_ms_u64());
    }
    if (!o.changed) {
        if (!to_connected) reset_traffic_snapshot(state);
        return;
    }

    spdlog::info("[vpn][status] previous={} next={} detailPresent={} stopping={}", o.previous, status,
                 detail.has_value(), stopping);
    neighbours().timeline_record("vpn.status.changed", json{{"previous", o.previous},
                                                            {"current", status},
                                                            {"detailPresent", detail.has_value()},
                                                            {"stopping", stopping}});
    if (!to_connected) reset_traffic_snapshot(state);
    if (status == "error" || status == "disconnected") {
        state.runtime_connected.exchange(false);
    } else if (to_connected) {
        state.runtime_connected.exchange(true);
        if (app.hooks().trigger_ruleset_update) app.hooks().trigger_ruleset_update(app);
    }
    json payload = {{"state", status},
                    {"detail", optional_json(detail)},
                    {"connectedAtMs", optional_json(o.connected_at)},
                    {"activeMixedPort", active_mixed_port(state)},
                    {"ts", now_ms_u64()}};
    try {
        app.emit("vpn:onStatus", payload);
    } catch (...) {
    }
    if (auto refreshed = app.tray().refresh(app); !refreshed)
        spdlog::warn("[tray] Failed to refresh after VPN status change: {}", to_debug_string(refreshed.error()));
}

json current_vpn_status_value(BridgeState& state) {
    VpnStatusSnapshot rec = state.vpn_status.get().value_or(VpnStatusSnapshot{});
    return json{{"state", rec.status},
                {"detail", optional_json(rec.detail)},
                {"connectedAtMs", optional_json(rec.connected_at_ms)},
                {"activeMixedPort", active_mixed_port(state)}};
}

std::string disconnecting_status_text(App& app) {
    auto settings = neighbours().load_settings(app);
    std::optional<std::string> language = settings ? settings->language : std::string("en-US");
    return neighbours().shared_message(language, "vpn.status.disconnecting");
}

Task<json> sync_vpn_runtime_status(App& app) {
    BridgeState& state = app.state();
    if (state.vpn_operation_busy.load()) co_return current_vpn_status_value(state);

    auto record = state.active_runtime.get().value_or(std::nullopt);
    if (record && !record->privileged) {
        if (hook_true(app.hooks().is_local_runtime_process_running, app)) {
            state.runtime_connected.exchange(true);
            set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt);
        } else {
            state.active_runtime.set(std::nullopt);
            if (auto restored = platform::restore_system_proxy_from_guard(app); !restored)
                spdlog::warn("[vpn] Failed to clear stale system proxy guard: {}", to_debug_string(restored.error()));
            state.runtime_connected.exchange(false);
            reset_traffic_snapshot(state);
            set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt);
        }
        co_return current_vpn_status_value(state);
    }

    if (hook_true(app.hooks().is_managed_runtime_running, app)) {
        auto client = state.http_client;
        auto match = co_await control_api::probe_control_api_secrets(app, *client);
        if (match == control_api::SecretMatch::Current) {
            state.runtime_connected.exchange(true);
            set_vpn_status_with_connected_at_ms(app, "connected", std::nullopt);
        } else if (match == control_api::SecretMatch::None) {
            // Silence is no proof that the engine is a leftover: report it, keep it.
            spdlog::warn("[vpn] Managed runtime did not answer the Control API; leaving it running");
        } else if (record || hook_true(app.hooks().is_local_runtime_process_running, app)) {
            spdlog::warn("[vpn] Runtime answered an older Control API secret but belongs to this process; leaving it running");
        } else if (auto scope = VpnOperationScope::try_begin(state)) {
            if (app.hooks().stop_managed_runtime) {
                auto stopped = co_await app.hooks().stop_managed_runtime(app);
                if (!stopped)
                    spdlog::warn("[vpn] Failed to stop stale managed runtime after Control API auth mismatch: {}",
                                 to_debug_string(stopped.error()));
            }
            state.runtime_connected.exchange(false);
            reset_traffic_snapshot(state);
            set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt);
        } else {
            spdlog::info("[vpn] Stale runtime left for later: a runtime operation is in progress");
        }
        co_return current_vpn_status_value(state);
    }

    if (state.runtime_connected.exchange(false)) {
        reset_traffic_snapshot(state);
        set_vpn_status_with_connected_at_ms(app, "disconnected", std::nullopt);
    }
    co_return current_vpn_status_value(state);
}

}  // namespace ravu2::runtime
