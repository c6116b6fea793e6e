// The VPN controller's status transition: every change through it, seen as
// "vpn:onStatus" events, with its effects on the engine flag, the crash count
// and the traffic totals.
#include <gtest/gtest.h>

#include <functional>

#include "store/settings_store.hpp"
#include "support/vpn_control_access.hpp"
#include "core/diagnostic_timeline.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "vpn_process/controller.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;

namespace {

// Drives the controller of a fresh test app through status changes and compares the emitted events
// with the state kept behind them. The first test fills the traffic stores before each step, so
// that a reset can be told from stores that were empty anyway. The next two follow an error's
// text, code and details into the event, the status value and the last error. The last walks one
// connection from start to disconnect. Within a test each step starts from the state the step
// before it left, so the order of the steps matters.
void put_traffic(BridgeState& s) {
    s.proxied_download_total = 500;
    s.proxied_upload_total = 100;
    s.traffic_snapshot.set(TrafficSnapshot{100, 500, 1});
    s.connection_byte_counters.with([](auto& m) { m["c1"] = {100, 500}; });
}

// True only if the snapshot, both proxied totals and the per-connection counters are all cleared;
// one store left over makes it false.
bool traffic_is_zero(BridgeState& s) {
    auto snap = s.traffic_snapshot.get().value();
    auto counters = s.connection_byte_counters.get().value();
    return snap.upload_total == 0 && snap.download_total == 0 && s.proxied_download_total == 0 &&
           s.proxied_upload_total == 0 && counters.empty();
}

}  // namespace

TEST(VpnController, TransitionTable) {
    struct Step {
        VpnStatus status;
        std::optional<std::string> detail;
        // Copied to user_stop_requested before the call; it decides whether leaving "connected"
        // counts as a crash.
        bool user_stop;
        // Expectations after the step.
        bool emits;
        // Read only for steps that emit.
        std::optional<std::string> event_detail;
        bool connected_flag;
        // A running total, not the step's own share: the error in step 7 raises it to 1, and steps
        // 8 and 9 still expect 1.
        std::uint32_t crashes;
        bool traffic_reset;
    };
    // Events and traffic follow different rules. Step 5 repeats "disconnected" with a blank detail
    // and emits nothing, yet the traffic is cleared; step 3 stays connected with a new detail, so
    // it emits and the traffic is kept.
    const std::vector<Step> steps = {
        {VpnStatus::Connecting, std::nullopt, false, true, std::nullopt, false, 0, true},
        {VpnStatus::Connected, std::nullopt, false, true, std::nullopt, true, 0, false},
        {VpnStatus::Connected, std::nullopt, false, false, std::nullopt, true, 0, false},           // twice: one event
        {VpnStatus::Connected, " Disconnecting... ", true, true, "Disconnecting...", true, 0, false},  // detail trimmed
        {VpnStatus::Disconnected, std::nullopt, true, true, std::nullopt, false, 0, true},           // user stop: no crash
        {VpnStatus::Disconnected, "   ", false, false, std::nullopt, false, 0, true},                // blank detail: unchanged
        {VpnStatus::Connected, std::nullopt, false, true, std::nullopt, true, 0, false},
        {VpnStatus::Error, "sing-box exited with code=Some(2)", false, true, "sing-box exited with code=Some(2)", false, 1, true},
        {VpnStatus::Connecting, std::nullopt, false, true, std::nullopt, false, 1, true},
        {VpnStatus::Error, std::nullopt, false, true, std::nullopt, false, 1, true},  // connecting -> error: no crash
    };
    TestApp app;
    auto& s = app.state;
    std::size_t events_before = 0;
    std::optional<std::uint64_t> first_connected_at;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " " + std::string(vpn_status_text(step.status)));
        // Refilled each time, because an earlier step may have cleared it and a zero would then
        // prove nothing.
        put_traffic(s);
        s.user_stop_requested = step.user_stop;
        vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(step.status, step.detail);
        auto events = app.shell.events("vpn:onStatus");
        // The shell keeps all events, so the count grows by one or not at all. This has to hold
        // before back() can be taken for this step's event.
        ASSERT_EQ(events.size(), events_before + (step.emits ? 1 : 0));
        events_before = events.size();
        if (step.emits) {
            const auto& p = events.back().payload;
            EXPECT_EQ(events.back().window, "*");
            EXPECT_EQ(p["state"], vpn_status_text(step.status));
            EXPECT_EQ(p["detail"], step.event_detail ? json(*step.event_detail) : json(nullptr));
            // No runtime is recorded in this test, so there is no port to show.
            EXPECT_EQ(p["activeMixedPort"], nullptr);
            EXPECT_TRUE(p["ts"].is_number_unsigned());
            if (step.status == VpnStatus::Connected) {
                ASSERT_TRUE(p["connectedAtMs"].is_number_unsigned());
                // Step 1 sets the time and step 3, a mere change of detail, must repeat it.
                if (!first_connected_at) first_connected_at = p["connectedAtMs"].get<std::uint64_t>();
                else EXPECT_EQ(p["connectedAtMs"].get<std::uint64_t>(), *first_connected_at);  // kept
            } else {
                EXPECT_EQ(p["connectedAtMs"], nullptr);
                // The connection is over, so step 6 may bring a new time.
                first_connected_at.reset();
            }
        }
        EXPECT_EQ(s.vpn.runtime_connected(), step.connected_flag);
        EXPECT_EQ(s.crash_count.load(), step.crashes);
        EXPECT_EQ(traffic_is_zero(s), step.traffic_reset);
    }
    // "error" without a detail cleared the last error.
    EXPECT_EQ(s.last_vpn_error.get().value(), std::nullopt);
    // Every change is in the diagnostic timeline; unchanged calls are not.
    std::vector<json> changes;
    // Other kinds of entries in the timeline are skipped.
    for (const auto& e : diagnostic_timeline::snapshot())
        if (e["event"] == "vpn.status.changed") changes.push_back(e["fields"]);
    // By now events_before is the number of all emitted events: eight of the ten steps, without 2
    // and 5.
    ASSERT_EQ(changes.size(), events_before);
    EXPECT_EQ(changes[0], (json{{"previous", "disconnected"}, {"current", "connecting"}, {"detailPresent", false}, {"stopping", false}}));
}

TEST(VpnController, ErrorRecordsLastErrorAndValueCarriesThePort) {
    TestApp app;
    auto& s = app.state;
    // A tray that cannot refresh must not hold up the status change; it only leaves one log line.
    app.tray.on_refresh([](App&) -> Status { return fail("TRAY_UNAVAILABLE", "no tray"); });
    LogCapture logs;
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Error, "boom");
    EXPECT_EQ(s.last_vpn_error.get().value(), std::optional<std::string>("boom"));
    EXPECT_EQ(app.tray.refreshes(), 1);
    EXPECT_EQ(logs.lines_containing("[tray] Failed to refresh after VPN status change: ").size(), 1u);
    // Puts the runtime in place without a status change, so the port in the value below comes from
    // the runtime and the rest from the status.
    VpnControlTestAccess::set_runtime(s, ActiveRuntime{.client_runtime_id = "r", .mixed_port = 20809});
    auto value = runtime::current_vpn_status_value(s);
    EXPECT_EQ(value, (json{{"state", "error"}, {"detail", "boom"}, {"connectedAtMs", nullptr}, {"activeMixedPort", 20809}}));
    // From here on the status slot cannot be read, and the value falls back to "disconnected"
    // instead of failing.
    VpnControlTestAccess::status(s).poison();
    EXPECT_EQ(runtime::current_vpn_status_value(s)["state"], "disconnected");
    // A broken status slot still announces the change.
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    EXPECT_EQ(app.shell.events("vpn:onStatus").back().payload["activeMixedPort"], 20809);
    // The connected flag follows the call as well, though the slot is broken.
    EXPECT_TRUE(s.vpn.runtime_connected());
}


TEST(VpnController, ARefusalKeepsItsCodeAndDetailsForThePages) {
    TestApp app;
    auto& s = app.state;
    auto vpn = vpn_process::controller(app.app);
    const json details = {{"command", "sudo setcap cap_net_admin+ep /opt/p/sing-box"}, {"reason", "中文说明"}};
    // Unlike a plain error status, this call takes the whole error: its message becomes the
    // detail, and its code and details travel beside it to the event, while the last error keeps
    // the text alone.
    vpn.set_vpn_error(app_error("LINUX_SETCAP_SUDO_PROMPT_FAILED", "中文说明", details));
    const json event = app.shell.events("vpn:onStatus").back().payload;
    EXPECT_EQ(event["state"], "error");
    EXPECT_EQ(event["detail"], "中文说明");
    EXPECT_EQ(event["errorCode"], "LINUX_SETCAP_SUDO_PROMPT_FAILED");
    EXPECT_EQ(event["errorDetails"], details);
    const json value = runtime::current_vpn_status_value(s);
    EXPECT_EQ(value["errorCode"], "LINUX_SETCAP_SUDO_PROMPT_FAILED");
    EXPECT_EQ(value["errorDetails"], details);
    EXPECT_EQ(s.last_vpn_error.get().value(), std::optional<std::string>("中文说明"));

    // The same text without a cause is a change, and its payload has only the usual keys.
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Error, "中文说明");
    // Only the cause differs from the status before, so this shows that a cause is not carried
    // over to a plain error with the same text.
    EXPECT_FALSE(app.shell.events("vpn:onStatus").back().payload.contains("errorCode"));
    EXPECT_FALSE(runtime::current_vpn_status_value(s).contains("errorCode"));
    // An error made without details reads as null there.
    vpn.set_vpn_error(app_error("VPN_START_FAILED", "Failed to start"));
    EXPECT_EQ(runtime::current_vpn_status_value(s)["errorDetails"], nullptr);
    // Leaving the error state drops the cause with it.
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
    EXPECT_FALSE(runtime::current_vpn_status_value(s).contains("errorCode"));
}

// The connection's phase and what the pages see of it: a stop keeps showing
// "connected" with its text, and an error keeps the runtime of an engine that
// may still run, with the cause, until the runtime is given up.
TEST(VpnController, EachPhaseAndTheStatusThePagesSee) {
    TestApp app;
    auto& s = app.state;
    auto vpn = vpn_process::controller(app.app);
    struct Step {
        std::string what;
        // The inputs capture the locals by reference and run in the loop below, in table order.
        std::function<void()> input;
        // The inner phase and the outward status are listed separately because they part during a
        // stop: the phase is Stopping while the pages still see Connected.
        ConnectionPhase phase;
        VpnStatus shown;
        std::optional<std::string> detail;
        bool has_runtime;
        // The code of the error behind the status, or nothing if there is none.
        std::optional<std::string> cause;
    };
    // The runtime arrives with the second step and outlives the failed stop. Giving it up then
    // changes only has_runtime: phase, detail and the cause VPN_STOP_FAILED stay until
    // "disconnected" clears them.
    const std::vector<Step> steps = {
        {"a start", [&] { vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connecting); }, ConnectionPhase::Starting,
         VpnStatus::Connecting, std::nullopt, false, std::nullopt},
        {"its runtime recorded", [&] { ASSERT_TRUE(vpn.record_runtime(ActiveRuntime{.client_runtime_id = "r", .mixed_port = 20808})); },
         ConnectionPhase::Starting, VpnStatus::Connecting, std::nullopt, true, std::nullopt},
        {"connected", [&] { vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connected); }, ConnectionPhase::Connected,
         VpnStatus::Connected, std::nullopt, true, std::nullopt},
        {"a stop", [&] { vpn.stopping("Disconnecting..."); }, ConnectionPhase::Stopping, VpnStatus::Connected,
         "Disconnecting...", true, std::nullopt},
        {"the stop failed", [&] { vpn.set_vpn_error(app_error("VPN_STOP_FAILED", "could not stop")); }, ConnectionPhase::Error,
         VpnStatus::Error, "could not stop", true, "VPN_STOP_FAILED"},
        {"the runtime given up", [&] { vpn.forget_runtime(); }, ConnectionPhase::Error, VpnStatus::Error, "could not stop",
         false, "VPN_STOP_FAILED"},
        {"disconnected", [&] { vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected); },
         ConnectionPhase::Disconnected, VpnStatus::Disconnected, std::nullopt, false, std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.input();
        const auto connection = s.vpn.connection();
        // The connection is dereferenced below, so an unreadable one ends the test here.
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->phase, step.phase);
        EXPECT_EQ(connection->runtime.has_value(), step.has_runtime);
        // Compared as optionals, so an unexpected cause fails just as a missing one does.
        EXPECT_EQ(connection->cause ? std::optional<std::string>(connection->cause->code) : std::nullopt, step.cause);
        const auto shown = s.vpn.status();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->status, step.shown);
        EXPECT_EQ(shown->detail, step.detail);
        // The port depends on the runtime, not on the phase: it is 20808 while still starting and
        // after the failed stop, and null once the runtime is forgotten.
        EXPECT_EQ(runtime::current_vpn_status_value(s)["activeMixedPort"], step.has_runtime ? json(20808) : json(nullptr));
    }
}
