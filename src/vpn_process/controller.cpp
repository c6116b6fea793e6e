// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vpn_process/controller.hpp"

#include <spdlog/spdlog.h>

#include "core/diagnostic_timeline.hpp"
#include "core/text.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "singbox/rule_sets.hpp"

namespace ravu2::vpn_process {

namespace {

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json optional_json(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// Counts the operation as waiting for as long as it lives.
class PermitWaiter {
public:
    explicit PermitWaiter(std::atomic<std::uint32_t>& count) : count_(count) { count_.fetch_add(1); }
    // A copy would lower the count a second time when destroyed.
    PermitWaiter(const PermitWaiter&) = delete;
    PermitWaiter& operator=(const PermitWaiter&) = delete;
    ~PermitWaiter() { count_.fetch_sub(1); }

private:
    std::atomic<std::uint32_t>& count_;
};

}  // namespace

StatusEffects status_effects(VpnStatus next) {
    switch (next) {
        case VpnStatus::Connected:
            return {.runtime_connected = true, .refreshes_rule_sets = true};
        case VpnStatus::Connecting:
            // runtime_connected stays unset here, so entering this status leaves the flag as it
            // was.
            return {.resets_traffic = true};
        case VpnStatus::Disconnected:
            return {.runtime_connected = false, .resets_traffic = true, .counts_crash_from_connected = true};
        case VpnStatus::Error:
            return {.runtime_connected = false,
                    .resets_traffic = true,
                    .records_last_error = true,
                    .counts_crash_from_connected = true};
    }
    return {};
}

VpnStatus status_of(ConnectionPhase phase) {
    switch (phase) {
        case ConnectionPhase::Disconnected:
            return VpnStatus::Disconnected;
        case ConnectionPhase::Starting:
            return VpnStatus::Connecting;
        case ConnectionPhase::Connected:
        // A stop under way still reads as connected, so the pages see the change only when the
        // stop ends in another phase.
        case ConnectionPhase::Stopping:
            return VpnStatus::Connected;
        case ConnectionPhase::Error:
            return VpnStatus::Error;
    }
    return VpnStatus::Disconnected;
}

namespace {

// The phase a status stands for; a stop is entered with `stopping` only.
ConnectionPhase phase_of(VpnStatus status) {
    // Searches for the phase whose status matches, which keeps this the inverse of status_of.
    // Stopping is left out of the list because it shares its status with Connected; Error is what
    // remains when nothing matches.
    for (auto phase : {ConnectionPhase::Disconnected, ConnectionPhase::Starting, ConnectionPhase::Connected})
        if (status_of(phase) == status) return phase;
    return ConnectionPhase::Error;
}

}  // namespace

void VpnController::set_vpn_error(const AppError& cause) {
    transition(ConnectionPhase::Error, cause.message, std::nullopt, cause);
}

void VpnController::set_vpn_status_with_connected_at_ms(VpnStatus status, std::optional<std::string> detail,
                                                         std::optional<std::uint64_t> connected_at_ms) {
    // Passing no cause also clears the one left by an earlier error.
    transition(phase_of(status), std::move(detail), connected_at_ms, std::nullopt);
}

void VpnController::stopping(std::string detail) {
    // No time is given, so the transition keeps the connection time already on record.
    transition(ConnectionPhase::Stopping, std::move(detail), std::nullopt, std::nullopt);
}

// Runs the step under the connection's lock and copies engine_answers to the atomic flag before
// letting go, so the two cannot drift apart between writers. False means the connection could not
// be reached and the step did not run.
bool VpnController::change(const std::function<void(VpnConnection&)>& step) {
    return vpn_.connection_.with([&](VpnConnection& c) {
        step(c);
        vpn_.runtime_connected_.store(c.engine_answers);
    });
}

void VpnController::set_engine_answers(bool answers) {
    // If the connection is unreachable the flag is still stored, so its readers learn the engine's
    // state.
    if (!change([&](VpnConnection& c) { c.engine_answers = answers; })) vpn_.runtime_connected_.store(answers);
}

// Works in three stages: store the phase in the connection, compare and store the status record,
// then announce. The phase is stored even when the status turns out unchanged, since Connected and
// Stopping look alike to the pages.
void VpnController::transition(ConnectionPhase phase, std::optional<std::string> detail,
                               std::optional<std::uint64_t> connected_at_ms, std::optional<AppError> cause) {
    BridgeState& state = app_.state();
    const VpnStatus status = status_of(phase);
    change([&](VpnConnection& c) {
        c.phase = phase;
        c.cause = cause;
    });
    if (detail) {
        auto t = trim(*detail);
        // A blank detail becomes none, so "  " and no detail compare as equal below and do not
        // cause a second announcement.
        detail = t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
    }
    const StatusEffects effects = status_effects(status);
    const bool stopping = state.user_stop_requested.load();
    const bool to_connected = status == VpnStatus::Connected;
    // A time of 0 counts as not given.
    std::optional<std::uint64_t> caller_time =
        connected_at_ms && *connected_at_ms > 0 ? connected_at_ms : std::nullopt;

    // The defaults serve the case where the status record cannot be reached: the change counts as
    // real and its previous status as "unknown".
    struct Outcome {
        bool changed = true;
        std::string_view previous = "unknown";
        std::optional<std::uint64_t> connected_at;
    };
    // Comparing and storing happen under one lock, so two callers cannot both judge their change
    // against the same old record. The event, the tray refresh and the other effects wait until
    // the lock is released.
    auto outcome = vpn_.status_.with([&](VpnStatusSnapshot& rec) {
        Outcome o;
        // The caller's time wins, then the time on record, then now. With 5000 on record and none
        // given, a repeated "connected" keeps 5000; coming from "connecting" it takes the current
        // time. Other statuses carry no time.
        if (to_connected) {
            if (caller_time) o.connected_at = caller_time;
            else if (rec.status == VpnStatus::Connected && rec.connected_at_ms) o.connected_at = rec.connected_at_ms;
            else o.connected_at = now_ms_u64();
        }
        // The time and cause count too: the same status with a new caller time or another error is
        // a change and is announced.
        if (rec.status == status && rec.detail == detail && rec.connected_at_ms == o.connected_at && rec.cause == cause) {
            o.changed = false;
            return o;
        }
        o.previous = vpn_status_text(rec.status);
        // Must run before rec.status is overwritten, as it needs the old status. Connected to
        // Error without a requested stop adds one; a following Error to Disconnected adds none,
        // because the old status is no longer Connected.
        if (effects.counts_crash_from_connected && rec.status == VpnStatus::Connected && !stopping)
            state.crash_count.fetch_add(1);
        if (effects.records_last_error) state.last_vpn_error.set(detail);
        rec.status = status;
        rec.detail = detail;
        rec.connected_at_ms = o.connected_at;
        rec.cause = cause;
        return o;
    });
    Outcome o = outcome ? *outcome : Outcome{};
    if (!outcome) {
        // A broken status slot: the record stays as it is, the change is still announced.
        if (to_connected) o.connected_at = caller_time ? caller_time : std::optional<std::uint64_t>(now_ms_u64());
    }
    if (!o.changed) {
        if (!to_connected) runtime::reset_traffic_snapshot(state);
        return;
    }

    const std::string_view text = vpn_status_text(status);
    spdlog::info("[vpn][status] previous={} next={} detailPresent={} stopping={}", o.previous, text,
                 detail.has_value(), stopping);
    diagnostic_timeline::record("vpn.status.changed", json{{"previous", std::string(o.previous)},
                                                            {"current", std::string(text)},
                                                            {"detailPresent", detail.has_value()},
                                                            {"stopping", stopping}});
    // The totals and the flag are brought up to date before the event goes out and the tray is
    // refreshed.
    if (effects.resets_traffic) runtime::reset_traffic_snapshot(state);
    if (effects.runtime_connected) set_engine_answers(*effects.runtime_connected);
    if (effects.refreshes_rule_sets) singbox::trigger_background_ruleset_update(app_);
    json payload = {{"state", std::string(text)},
                    {"detail", optional_json(detail)},
                    {"connectedAtMs", optional_json(o.connected_at)},
                    {"activeMixedPort", runtime::active_mixed_port_value(state)},
                    {"ts", now_ms_u64()}};
    add_status_cause(payload, VpnStatusSnapshot{.status = status, .detail = detail, .cause = cause});
    // A throwing emit is swallowed: the status is already stored, and the tray must still be
    // refreshed.
    try {
        app_.emit("vpn:onStatus", payload);
    } catch (...) {
    }
    if (auto refreshed = app_.tray().refresh(app_); !refreshed)
        spdlog::warn("[tray] Failed to refresh after VPN status change: {}", to_debug_string(refreshed.error()));
}

void VpnController::engine_up() { set_engine_answers(true); }

bool VpnController::engine_down() {
    // Read before the flag is cleared, otherwise the answer would always be false. The phase is
    // not touched here, so a caller that wants the pages to know must also set a status.
    const bool was_up = vpn_.runtime_connected_.load();
    set_engine_answers(false);
    runtime::reset_traffic_snapshot(app_.state());
    return was_up;
}

Status VpnController::record_runtime(ActiveRuntime record) {
    if (!change([&](VpnConnection& c) { c.runtime = std::move(record); }))
        return std::unexpected(bridge_state_lock_error("activeRuntime"));
    return {};
}

void VpnController::forget_runtime() {
    change([](VpnConnection& c) { c.runtime.reset(); });
}

std::uint64_t VpnController::engine_process_started() {
    // fetch_add returns the old value, so a counter at 4 gives serial 5. Companions started for
    // serial 4 compare it with the current one through current_engine_lives and find that their
    // engine is over.
    const std::uint64_t serial = vpn_.engine_serials_.fetch_add(1) + 1;
    change([&](VpnConnection& c) {
        c.engine = serial;
        c.leftover_engine = false;
    });
    return serial;
}

void VpnController::engine_process_ended() {
    // Serial 0 stands for no engine, and the check made by current_engine_lives fails from here
    // on.
    change([](VpnConnection& c) { c.engine = 0; });
}

void VpnController::leftover_engine_seen(bool running) {
    // The pid file names this client's own engine too: only one it did not start is a leftover.
    change([&](VpnConnection& c) { c.leftover_engine = running && c.engine == 0; });
}

void VpnController::note_user_request(OperationKind kind) {
    // An automatic reconnect waiting between its attempts sees this and ends.
    vpn_.operation_epoch_.fetch_add(1);
    // A start the user asks for gives the TUN watchdog its full set of attempts again.
    if (kind != OperationKind::Stop) vpn_.recovery_attempts_.store(0);
}

void VpnController::reset_recovery_attempts() { vpn_.recovery_attempts_.store(0); }

std::uint32_t VpnController::count_recovery_attempt() { return vpn_.recovery_attempts_.fetch_add(1) + 1; }

Task<std::optional<VpnOperationScope>> VpnController::take_permit(PermitWait wait) {
    // Every mode tries once first, so a free permit is taken at once and the caller is never
    // counted as waiting.
    if (auto scope = VpnOperationScope::try_begin(vpn_)) co_return scope;
    switch (wait.mode) {
        case PermitWait::Mode::Try:
            co_return std::nullopt;
        case PermitWait::Mode::Wait: {
            // The waiter lives in the coroutine's frame across the co_await, so the count drops
            // when the wait ends, whether by success or by an exception.
            PermitWaiter waiting(vpn_.permit_waiters_);
            co_return std::optional<VpnOperationScope>(co_await VpnOperationScope::begin(vpn_));
        }
        case PermitWait::Mode::AtMost: {
            PermitWaiter waiting(vpn_.permit_waiters_);
            // Gives none if the permit is still taken when the limit runs out, the same answer as
            // a failed single try.
            co_return co_await VpnOperationScope::begin_for(vpn_, wait.limit);
        }
    }
    co_return std::nullopt;
}

}  // namespace ravu2::vpn_process
