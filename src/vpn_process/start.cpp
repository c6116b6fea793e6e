// The start sequence: leftover stop, port choice, start files, engine start,
// record, observers; system-proxy mode adds the desktop proxy guard and the
// retry on the next port.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <cstdio>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <spdlog/spdlog.h>

#include "platform/system_proxy_guard.hpp"

#include "core/ids.hpp"
#include "vpn_process/timings.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/linux/tun_privileges.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "singbox/runtime_config_checks.hpp"
#include "store/login_store.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

// Answers 0 for a port that is missing, not an unsigned number or out of range. The range is
// checked before the cast: 70000 gives 0, where a bare cast would wrap it to 4464.
std::uint16_t settings_port(const json& s) {
    auto it = s.find("mixedPort");
    if (it == s.end() || !it->is_number_unsigned()) return 0;
    auto v = it->get<std::uint64_t>();
    return v > 65535 ? 0 : static_cast<std::uint16_t>(v);
}
// Only a real boolean true opens the listener to the LAN; a missing key or the string "true"
// counts as false.
bool settings_allow_lan(const json& s) {
    auto it = s.find("allowLan");
    return it != s.end() && it->is_boolean() && it->get<bool>();
}
std::string settings_proxy_mode(const json& s) {
    auto it = s.find("proxyMode");
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Works on its own copy, so the settings in StartContext keep the requested port while each
// attempt gets its own.
json with_port(json settings, std::uint16_t port) {
    settings["mixedPort"] = port;
    return settings;
}

void store_config_text(BridgeState& st, const std::string& text) { st.active_config_text.set(text); }

// Inputs of one start, owned by the frame of start_vpn_runtime_inner and passed to the steps by
// reference. The stores are read once, so every port attempt builds its files from the same login,
// settings and selection.
struct StartContext {
    App& app;
    ClientRef client;
    std::string profile_id;
    std::string client_runtime_id;
    json login_cache;
    json settings;
    json selection;
};

// tun_watchdog is the caller's choice: the TUN start passes whether the prepared configuration has
// a TUN inbound, the system-proxy start passes false.
EngineCompanions companions_of(const StartContext& c, bool tun_watchdog) {
    return {.client = c.client,
            .profile_id = c.profile_id,
            .client_runtime_id = c.client_runtime_id,
            .lan_sharing = settings_allow_lan(c.settings),
            .tun_watchdog = tun_watchdog};
}

// The port is settled first because the start files are written for it. Unlike the system-proxy
// path there is one engine start and no move to a further port. Errors are returned as they come;
// start_vpn_runtime_inner does the rollback.
Task<Status> start_tun(StartContext& c) {
    auto& st = c.app.state();
    auto sel = select_available_mixed_port(settings_port(c.settings), settings_allow_lan(c.settings));
    if (!sel) co_return std::unexpected(sel.error());
    const auto port = sel->selected_port;
    auto prepared = co_await prepare_start_files(c.app, c.login_cache, with_port(c.settings, port), c.selection);
    if (!prepared) co_return std::unexpected(prepared.error());
    // prepare_start_files leaves proxy_mode empty, so it has to be filled in before the
    // diagnostics read it.
    prepared->proxy_mode = settings_proxy_mode(c.settings);
    co_await log_start_diagnostics(c.app, *prepared);
    store_config_text(st, prepared->config_text);
    if (auto r = singbox::ensure_tun_inbound(prepared->config_path, prepared->has_tun_inbound); !r) co_return r;
    auto binary = platform::linux::ensure_tun_capabilities(prepared->binary_path);
    if (!binary) co_return std::unexpected(binary.error());
    // The privilege step may answer another executable than the prepared one. Both the engine
    // start and the runtime record below must use that answer, or the record would name a binary
    // that is not running.
    prepared->binary_path = *binary;
    auto pid = co_await start_local_runtime(c.app, c.client, c.profile_id, prepared->binary_path,
                                            prepared->config_path, prepared->config_text);
    if (!pid) co_return std::unexpected(pid.error());
    ActiveRuntime record{c.client_runtime_id, c.profile_id, prepared->binary_path, prepared->config_path,
                         now_ms_u64(), port, true};
    // The record is in place before the companions start, so those that ask about the active
    // runtime find this one.
    if (auto r = set_active_runtime(c.app, record); !r) co_return r;
    start_engine_companions(c.app, companions_of(c, prepared->has_tun_inbound));
    co_return Status{};
}

// Rollback of a started system-proxy engine; results ignored.
Task<void> rollback_started_engine(App& app) {
    (void)co_await force_stop_local_runtime(app);
    // Comes after the stop and before the desktop is restored. The engine itself writes the
    // desktop settings, so putting the old ones back while it still runs could be undone by it.
    clear_active_runtime(app);
    (void)platform::restore_system_proxy_from_guard(app);
}

// Before the engine of one port starts: the desktop can be handled, an earlier
// guard is resolved, and the "preparing" guard holds the desktop's settings.
Task<Result<GuardWrite>> prepare_system_proxy_guard(StartContext& c, std::uint16_t port, const PreparedStart& prepared) {
    // Writing the guard is the last step of this function, so a failure in any check before it
    // leaves no new "preparing" guard behind.
    if (auto r = singbox::ensure_system_proxy_inbound(prepared.config_path, prepared.has_tun_inbound,
                                                 prepared.has_mixed_inbound);
        !r)
        co_return std::unexpected(r.error());
    if (!platform::linux::system_proxy_supported())
        co_return std::unexpected(app_error(
            "LINUX_SYSTEM_PROXY_UNSUPPORTED_DESKTOP",
            "Linux system proxy mode is unavailable on this desktop environment. Please use TUN mode instead."));
    // Must come before the snapshot below. With an earlier guard unresolved, the desktop may still
    // point at a former engine's proxy, and that would be saved as the user's own settings.
    if (auto r = platform::ensure_linux_system_proxy_guard_resolved_before_start(c.app); !r) co_return std::unexpected(r.error());
    // Read from the store again, so the requested port and listen address are the stored ones,
    // while active_port is the candidate being tried. With 7890 in the settings and a start on
    // 7891, the guard holds requested 7890 and active 7891.
    auto fresh = settings_json(c.app);
    if (!fresh) co_return std::unexpected(fresh.error());
    auto previous = current_system_proxy_state();
    if (!previous)
        co_return std::unexpected(app_error("LINUX_SYSTEM_PROXY_SNAPSHOT_FAILED",
                                            "Failed to capture the current Linux desktop proxy settings"));
    GuardWrite guard;
    guard.active_port = port;
    guard.requested_port = settings_port(*fresh);
    guard.listen_address = listen_address_for(settings_allow_lan(*fresh));
    // No engine exists yet; the real pid and start time replace these values when the guard turns
    // "active".
    guard.runtime_pid = 0;
    guard.runtime_binary_path = prepared.binary_path;
    guard.runtime_started_at_ms = now_ms_u64();
    guard.stage = "preparing";
    guard.previous_proxy = *previous;
    if (auto r = write_system_proxy_guard(c.app, guard); !r) co_return std::unexpected(r.error());
    co_return guard;
}

// The engine start diagnostics (the version probe above all, on a first start)
// run beside the guard preparation; both end before the engine is spawned.
Task<Result<GuardWrite>> diagnose_and_prepare_guard(StartContext& c, std::uint16_t port, const PreparedStart& prepared) {
    // Both coroutines hold references to c and prepared, so the group waits for both to end, even
    // when one of them has already failed.
    auto ex = co_await asio::this_coro::executor;
    auto [order, e1, e2, guard] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, log_start_diagnostics(c.app, prepared), asio::experimental::deferred),
            asio::co_spawn(ex, prepare_system_proxy_guard(c, port, prepared), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // e1 and e2 carry exceptions only; an ordinary refusal travels inside guard. When both threw,
    // the one from the diagnostics is passed on.
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    co_return guard;
}

// Result of one port: success, an error that moves on to the next port, or a final error.
Task<Status> start_local_system_proxy_runtime(StartContext& c, std::uint16_t port, const PreparedStart& prepared) {
    // The guard goes through two stages around the engine start: "preparing" holds the old desktop
    // settings before the engine can change them, "active" adds the settings the engine applied.
    // Only after that are the status and the companions set.
    auto prepared_guard = co_await diagnose_and_prepare_guard(c, port, prepared);
    if (!prepared_guard) co_return std::unexpected(prepared_guard.error());
    GuardWrite guard = std::move(*prepared_guard);

    // "connected" is announced once the guard holds the applied snapshot: a crash in
    // between must never leave a guard that would put old settings over the user's.
    auto pid = co_await start_local_runtime(c.app, c.client, c.profile_id, prepared.binary_path, prepared.config_path,
                                            prepared.config_text, false);
    // Nothing is recorded as active yet, so only the desktop is put back. This has to happen
    // before the next port is tried, since that attempt takes its own snapshot of the desktop.
    if (!pid) {
        (void)platform::restore_system_proxy_from_guard(c.app);
        co_return std::unexpected(pid.error());
    }
    ActiveRuntime record{c.client_runtime_id, c.profile_id, prepared.binary_path, prepared.config_path,
                         now_ms_u64(), port, false};
    if (auto r = set_active_runtime(c.app, record); !r) co_return r;

    // The engine writes the desktop settings while it starts; its control API
    // can answer a moment before they are all in place, so the check is
    // repeated for a short while.
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    // Read once before the loop, so settings already in place cost no delay. The deadline is
    // tested before each sleep, so the last reading can come up to one poll interval after it, and
    // that reading still counts in the check below.
    auto applied = current_system_proxy_state();
    const auto verify_until = std::chrono::steady_clock::now() + timings().proxy_verify_wait;
    while (!(applied && snapshot_has_expected_endpoint(*applied, endpoint)) &&
           std::chrono::steady_clock::now() < verify_until) {
        co_await sleep_for(timings().exit_poll);
        applied = current_system_proxy_state();
    }
    if (applied && snapshot_has_expected_endpoint(*applied, endpoint)) {
        // Reuses the guard from the preparation, so previous_proxy still holds the settings from
        // before the engine. Pid, start time and applied snapshot are added, with the start time
        // taken from the record so that both agree.
        guard.stage = "active";
        guard.runtime_pid = *pid;
        guard.runtime_started_at_ms = record.started_at_ms;
        guard.applied_proxy = *applied;
        if (auto r = write_system_proxy_guard(c.app, guard); !r) {
            spdlog::error("[vpn] Failed to update active system proxy guard; rolling back runtime: {}",
                          to_debug_string(r.error()));
            // A guard still marked "preparing" does not describe the running engine, so the engine
            // is taken down again instead of being announced.
            co_await rollback_started_engine(c.app);
            co_return r;
        }
        controller(c.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
        start_engine_companions(c.app, companions_of(c, false));
        co_return Status{};
    }
    spdlog::error("[vpn] Failed to capture applied system proxy settings; rolling back runtime");
    co_await rollback_started_engine(c.app);
    // This code is not among those that lead to another port, so start_system_proxy ends here: a
    // desktop that did not take the settings is not a port problem.
    co_return std::unexpected(
        app_error("LINUX_SYSTEM_PROXY_SNAPSHOT_FAILED", "Failed to verify the applied Linux desktop proxy settings"));
}

// Tries the candidates in order and stops at the first that runs. Suppose they begin 7890, 7891
// and 7890 is taken: the probe fails, (7890, reason) goes into attempts, and the start on 7891 is
// logged with requestedPort=7890 and selectedPort=7891.
Task<Status> start_system_proxy(StartContext& c) {
    auto& st = c.app.state();
    const auto requested = settings_port(c.settings);
    const bool allow_lan = settings_allow_lan(c.settings);
    std::vector<std::pair<std::uint16_t, std::string>> attempts;
    std::optional<std::string> last_error;
    for (auto port : mixed_port_candidates(requested)) {
        if (auto probe = probe_mixed_port_candidate(port, allow_lan); !probe) {
            attempts.emplace_back(port, probe.error());
            continue;
        }
        // Prepared anew for each candidate, because the configuration text and file carry the
        // port. A failure here is final, as it does not depend on whether the port is free.
        auto prepared = co_await prepare_start_files(c.app, c.login_cache, with_port(c.settings, port),
                                                         c.selection);
        if (!prepared) co_return std::unexpected(prepared.error());
        prepared->proxy_mode = settings_proxy_mode(c.settings);
        auto r = co_await start_local_system_proxy_runtime(c, port, *prepared);
        if (r) {
            // Stored only once the engine runs, so a failed attempt does not replace the active
            // configuration text.
            store_config_text(st, prepared->config_text);
            spdlog::info("event=runtime.mixed_port.started requestedPort={} selectedPort={} attempts={}", requested,
                         port, attempts_debug(attempts));
            co_return Status{};
        }
        // Only these two codes can come from a port lost between probe and start; every other
        // error goes back to the caller at once.
        const auto& code = r.error().code;
        if (code != "VPN_START_FAILED" && code != "SINGBOX_CONTROL_UNREACHABLE") co_return r;
        // The next port helps only when this one was the reason: taken by someone
        // else since the probe. An engine that fails on a free port (its cache
        // file locked, say) fails the same way on every other port.
        if (probe_mixed_port_candidate(port, allow_lan)) co_return r;
        // last_error is set only here, after an engine start that failed. When the probes alone
        // ruled out all candidates it stays empty and lastStartError becomes null.
        attempts.emplace_back(port, code + ": " + r.error().message);
        last_error = r.error().message;
    }
    json pairs = json::array();
    for (const auto& [p, reason] : attempts) pairs.push_back(json::array({p, reason}));
    co_return std::unexpected(app_error("MIXED_PORT_UNAVAILABLE", "Unable to start the local proxy on any candidate port.",
                                        json{{"requestedPort", requested},
                                             {"attemptedPorts", pairs},
                                             {"lastStartError", last_error ? json(*last_error) : json(nullptr)},
                                             {"listenAddress", listen_address_for(allow_lan)}}));
}

// Clears away an engine that is still up before a new one starts. When observe_engines has no
// answer the stop runs as well, since an engine cannot be ruled out; if the stop fails, the start
// ends.
Task<Status> leftover_stop(StartContext& c) {
    const auto seen = observe_engines(c.app);
    if (seen && !seen->holds_engine()) co_return Status{};
    if (auto r = co_await stop_active_runtime(c.app); !r) co_return r;
    auto vpn = controller(c.app);
    vpn.engine_down();
    // Set again because the stop of the old engine may have changed the status, while for the user
    // the start is still under way.
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connecting);
    co_return Status{};
}

}  // namespace

// Runs under the operation permit taken by the caller. Failures while reading the stores return
// before the status is touched or an engine is stopped, so a running connection survives them.
// From the leftover stop onwards, a returned error goes through the rollback at the end.
Task<Result<json>> start_vpn_runtime_inner(App& app, ClientRef client, std::string profile_id) {
    auto& st = app.state();
    auto cache = store::load_login_cache_raw(app);
    if (!cache) co_return std::unexpected(cache.error());
    // A cache that was read but is empty means nobody is logged in, which is told apart from a
    // failed read above.
    if (!cache->has_value()) co_return std::unexpected(app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue"));
    auto settings = settings_json(app);
    if (!settings) co_return std::unexpected(settings.error());
    auto selection = selection_json(app);
    if (!selection) co_return std::unexpected(selection.error());

    const std::string proxy_mode = settings_proxy_mode(*settings);
    // Any value other than "system-proxy" selects TUN, a missing or non-string proxyMode included.
    const bool privileged = proxy_mode != "system-proxy";
    // The new id stands for this whole start: it stays the same across port attempts and goes into
    // the log, the runtime record and the companions.
    StartContext c{app, client, profile_id, uuid_v4(), **cache, *settings, *selection};
    spdlog::info("event=client.runtime.start clientRuntimeId={} profile={} proxyMode={} runtimeKind={}",
                 c.client_runtime_id, profile_id, proxy_mode, privileged ? "privileged-tun" : "local-system-proxy");
    // Cleared so that a stop requested for an earlier run does not count against this one.
    st.user_stop_requested = false;
    controller(app).set_vpn_status_with_connected_at_ms(VpnStatus::Connecting);

    Status r = co_await leftover_stop(c);
    if (r) {
        // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
        if (privileged) r = co_await start_tun(c);
        else r = co_await start_system_proxy(c);
    }
    if (r) co_return runtime::current_vpn_status_value(app.state());

    // Failure rollback.
    (void)co_await stop_active_runtime(app);
    // The stop is tried whatever step failed, and its result is dropped so that the caller gets
    // the original error and not one from cleaning up.
    clear_active_runtime(app);
    // Only system-proxy mode writes a guard. The inner steps may have restored it already; this
    // call also covers the errors they return without doing so.
    if (!privileged) (void)platform::restore_system_proxy_from_guard(app);
    st.user_stop_requested = false;
    auto vpn = controller(app);
    vpn.engine_down();
    // Comes after engine_down, so the reason for the failure is the last thing written to the
    // status.
    vpn.set_vpn_error(r.error());
    co_return std::unexpected(r.error());
}

}  // namespace ravu2::vpn_process
