#include "runtime/vpn_status.hpp"
#include "core/diagnostic_timeline.hpp"
#include "core/shared_i18n.hpp"

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/traffic.hpp"
#include "singbox/rule_sets.hpp"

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
    diagnostic_timeline::record("vpn.status.changed", json{{"previous", o.previous},
                                                            {"current", status},
                                                            {"detailPresent", detail.has_value()},
                                                            {"stopping", stopping}});
    if (!to_connected) reset_traffic_snapshot(state);
    if (status == "error" || status == "disconnected") {
        state.runtime_connected.exchange(false);
    } else if (to_connected) {
        state.runtime_connected.exchange(true);
        singbox::trigger_background_ruleset_update(app);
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
    auto settings = load_control_settings(app);
    std::optional<std::string> language = settings ? settings->language : std::string("en-US");
    return shared_i18n::shared_message(language.value_or(""), "vpn.status.disconnecting");
}

}  // namespace ravu2::runtime
