// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/heartbeat.hpp"
#include "core/json_strict.hpp"
#include "core/json_values.hpp"

#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "auth/account_commands.hpp"
#include "api/endpoints.hpp"
#include "auth/account_store.hpp"
#include "auth/device_report.hpp"
#include "auth/login_data.hpp"
#include "runtime/latency.hpp"
#include "runtime/traffic.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::auth {
namespace {

// The details are the service's own words: the device report sends them back as "core_error".
// The pages word the status by the code.
AppError banned_error() { return app_error("DEVICE_BANNED", "设备已被管理员封禁"); }
AppError limit_error() { return app_error("DEVICE_LIMIT_EXCEEDED", "账号同时在线设备数已达上限"); }

// Stops the engine and sets the status the reply calls for, waiting a bounded
// time for an operation in progress to end. False when the permit stayed
// taken: nothing was done, and the engine of that operation may still be up.
Task<bool> stop_engine_for_enforcement(App& app, vpn_process::EnforcementStop stop) {
    const auto wait = api::account_timings().enforcement_permit_wait;
    const bool stopped = co_await vpn_process::stop_for_enforcement(app, std::move(stop), wait);
    if (!stopped) {
        spdlog::warn("[heartbeat] Another VPN operation is still running; enforcement postponed");
        co_return false;
    }
    co_return true;
}

Task<void> forget_login(App& app) {
    co_await app.blocking([&app]() {
        (void)account_store::delete_credential_key(app);
        (void)account_store::clear_login_cache(app);
        (void)update_cached_login_nodes(app, nullptr);
        return 0;
    });
}

Task<void> act_on_status(App& app, const std::string& status) {
    if (status == "banned") {
        spdlog::warn("[heartbeat] Device is banned, disconnecting VPN...");
        // (Named, not a temporary inside co_await: g++ 12 mishandles those.)
        vpn_process::EnforcementStop stop{banned_error(), {}};
        (void)co_await stop_engine_for_enforcement(app, std::move(stop));
        // The exit handler stops whatever still runs.
        app.request_exit(0);
    } else if (status == "limit_exceeded") {
        spdlog::warn("[heartbeat] Account device limit exceeded, disconnecting VPN...");
        vpn_process::EnforcementStop stop{limit_error(), {}};
        (void)co_await stop_engine_for_enforcement(app, std::move(stop));
    } else if (status == "force_disconnect") {
        spdlog::warn("[heartbeat] Device has been forced offline by administrator, disconnecting and logging out...");
        // Signed out before the status turns "disconnected", with no start in between.
        vpn_process::EnforcementStop stop{std::nullopt, [&app] { return forget_login(app); }};
        if (!co_await stop_engine_for_enforcement(app, std::move(stop))) co_return;  // the next reply repeats it
        refresh_tray_logged(app, "force logout");
        if (app.shell().has_window("main")) {
            if (auto r = app.shell().window_op("main", WindowOp::Reload); !r)
                spdlog::warn("[heartbeat] Failed to reload the main window after force logout: {}",
                             to_debug_string(r.error()));
        }
    }
}

bool is_signed_i64(const json* v) {
    if (v == nullptr || !v->is_number_integer()) return false;
    return !(v->is_number_unsigned() && v->get<std::uint64_t>() > 9223372036854775807ull);
}

// What a tick reads from the stores: no login cache, no report.
struct StoredInputs {
    std::optional<json> cache;
    Result<std::string> device_id = std::string();
    account_store::SelectionIds selection;
};

Task<StoredInputs> read_stored_inputs(App& app) {
    co_return co_await app.blocking([&app]() {
        StoredInputs g;
        auto cache = account_store::load_login_cache_raw(app);
        if (!cache || !*cache) return g;
        g.cache = std::move(**cache);
        g.device_id = account_store::get_or_create_device_id(app);
        if (auto sel = account_store::load_selection_ids(app)) g.selection = *sel;
        return g;
    });
}

// Whether the login cache belongs to a signed-in user: one with a 64-bit client id.
bool names_signed_in_client(const json& cache) {
    return is_signed_i64(json_member(json_member(cache, "user"), "clientId"));
}

// The rates since the previous tick's sample, which this tick's totals replace.
void sample_traffic(BridgeState& st, HeartbeatState& hb, DeviceReportInputs& in) {
    const auto now = std::chrono::steady_clock::now();
    auto totals = st.traffic_snapshot.get();
    if (!totals) {
        hb.previous.reset();
        return;
    }
    if (hb.previous) {
        const double elapsed = std::chrono::duration<double>(now - hb.previous->at).count();
        in.upload_rate = traffic_rate(hb.previous->upload_total, totals->upload_total, elapsed);
        in.download_rate = traffic_rate(hb.previous->download_total, totals->download_total, elapsed);
    }
    hb.previous = TrafficSample{totals->upload_total, totals->download_total, now};
}

// The connection's status and, while connected, the running configuration, the
// traffic rates and the selected node's latency.
Task<void> add_connection_facts(App& app, HeartbeatState& hb, DeviceReportInputs& in,
                                const api::AccountEndpoints& endpoints, const api::AccountTimings& timings) {
    BridgeState& st = app.state();
    auto status = st.vpn.status().value_or(VpnStatusSnapshot{});
    in.status = status.status;
    in.status_detail = status.detail;
    if (status.status != VpnStatus::Connected) {
        hb.previous.reset();
        co_return;
    }
    in.running_config_text = active_runtime_config(st);
    (void)co_await runtime::get_traffic_snapshot(app);
    sample_traffic(st, hb, in);
    if (in.selected_node_id) {
        in.connect_latency = co_await runtime::test_outbound_delay(
            app, *app.state().http_client, *in.selected_node_id, endpoints.latency_test_url,
            static_cast<std::uint64_t>(timings.delay_test_timeout.count()));
    }
}

// Acts on an enforcement the service's reply names.
Task<void> act_on_reply(App& app, const std::string& body, HeartbeatTickOutcome& outcome) {
    json reply = parse_json_or_discarded(body);
    if (!reply.is_object()) co_return;
    auto s = reply.find("status");
    if (s == reply.end() || !s->is_string()) co_return;
    const std::string text = s->get<std::string>();
    if (text == "banned" || text == "limit_exceeded" || text == "force_disconnect") {
        outcome.reply_status = text;
        co_await act_on_status(app, text);
    }
}

}  // namespace

std::uint64_t traffic_rate(std::uint64_t previous_total, std::uint64_t current_total, double elapsed_seconds) {
    if (!(elapsed_seconds > 0)) return 0;
    const std::uint64_t delta = current_total >= previous_total ? current_total - previous_total : 0;
    const double q = static_cast<double>(delta) / elapsed_seconds;
    if (q >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

Task<HeartbeatTickOutcome> heartbeat_tick(App& app, HeartbeatState& hb) {
    HeartbeatTickOutcome outcome;
    auto g = co_await read_stored_inputs(app);
    if (!g.cache || !names_signed_in_client(*g.cache)) {
        hb.previous.reset();
        co_return outcome;
    }
    if (!g.device_id) co_return outcome;

    BridgeState& st = app.state();
    const auto endpoints = api::account_endpoints();
    const auto timings = api::account_timings();
    DeviceReportInputs in;
    in.login_cache = *g.cache;
    in.device_id = *g.device_id;
    in.device_name = device_name_from_env();
    in.selected_node_id = g.selection.node_id;
    in.product_sid = g.selection.product_sid;
    co_await add_connection_facts(app, hb, in, endpoints, timings);
    in.os_detail = get_precise_os_version();
    if (auto last = st.last_vpn_error.get()) in.last_error = *last;
    in.crash_count = st.crash_count.load();
    in.token = endpoints.report_token;

    const json body = build_device_report(in);
    auto client = st.http_client;
    auto resp = co_await app.blocking([&client, &endpoints, &timings, &body, &in]() {
        return send_device_report(*client, endpoints.report_url, body, in.device_id, endpoints.report_secret_key,
                                  timings.report_timeout);
    });
    if (!resp) {
        spdlog::warn("[heartbeat] Failed to report device status: {}", resp.error().message);
        co_return outcome;
    }
    outcome.sent = true;
    outcome.http_status = resp->status;
    st.last_vpn_error.with([](std::optional<std::string>& v) { v.reset(); });
    co_await act_on_reply(app, resp->body, outcome);
    co_return outcome;
}

void spawn_heartbeat_loop(App& app) {
    app.executor().spawn([](App& app) -> Task<void> {
        HeartbeatState hb;
        co_await sleep_for(api::account_timings().heartbeat_first_delay);
        for (;;) {
            try {
                (void)co_await heartbeat_tick(app, hb);
            } catch (const std::exception& e) {
                spdlog::warn("[heartbeat] tick failed: {}", e.what());
            }
            co_await sleep_for(api::account_timings().heartbeat_period);
        }
    }(app));
}

}  // namespace ravu2::auth
