// The health observer against the real engine: a healthy tunnel logs once,
// a killed engine logs "process-dead" at consecutive failures 1, 3 and 5 only.
#include <gtest/gtest.h>

#include "support/vpn_control_access.hpp"

#include <atomic>
#include <memory>
#include <regex>

#include <spdlog/spdlog.h>

#include "store/settings_store.hpp"
#include "control_api/control_api.hpp"
#include "health_observer/health_observer.hpp"
#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"
#include "vpn_process/controller.hpp"
#include "support/engine_control_peers.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"

using namespace ravu2;
using namespace ravu2::test;

namespace {

std::vector<int> consecutive_of(const std::vector<std::string>& lines) {
    std::vector<int> out;
    std::regex re("consecutiveFailures=(\\d+)");
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

// Checks every 40 ms with the debug setting on, which writes every result.
void check_often_with_debug_logging(TestApp& app) {
    auto& timings = runtime::engine_control_timings();
    timings.health_interval = std::chrono::milliseconds(5000);
    timings.health_debug_interval = std::chrono::milliseconds(40);
    auto settings = settings::default_settings();
    settings.diagnostic_debug_enabled = true;
    ASSERT_TRUE(store::save_settings(app.app, settings));
}

}  // namespace

TEST(HealthObserver, HealthyThenEngineKilled) {
    spdlog::set_level(spdlog::level::debug);  // verbose logging does not change what is written
    auto& timings = runtime::engine_control_timings();
    timings.health_interval = std::chrono::milliseconds(60);
    timings.health_debug_interval = std::chrono::milliseconds(60);
    TestHttpServer egress(false);
    std::atomic<int> egress_checks{0};  // one per healthy check, before its result is recorded
    egress.server().Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
        ++egress_checks;
        res.status = 204;
    });
    egress.start();
    runtime::engine_control_endpoints().health_egress_url = "http://127.0.0.1:" + std::to_string(egress.port()) + "/generate_204";

    NodeServer node;
    ClientEngine engine({.secret = control_api::control_api_secret(), .nodes = {{"node-1", node.port()}}});
    engine.use_as_control_endpoint();
    ASSERT_TRUE(wait_for_port(engine.control_port()));
    ASSERT_TRUE(wait_for_port(engine.mixed_port()));

    TestApp app;
    VpnControlTestAccess::set_runtime(app.state, ActiveRuntime{.client_runtime_id = "rt-1", .mixed_port = static_cast<std::uint16_t>(engine.mixed_port())});
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);

    LogCapture logs;
    health_observer::reset_health_observer_state();
    health_observer::spawn_health_observer(app.app, app.state.http_client,
                                           [&engine] { return engine.engine().running(); });
    // Healthy checks: only the first healthy result is written, the unchanged ones after it are not.
    // The result is stored before its line is written: wait for both.
    ASSERT_TRUE(wait_until([&] {
        auto r = health_observer::last_health_result();
        return r && r->process && r->control_api && r->proxy_egress &&
               !logs.lines_containing("event=health.result").empty();
    }));
    auto first = health_observer::last_health_result();
    EXPECT_EQ(first->failure_stage, "none");
    const auto written = logs.lines_containing("event=health.result");
    ASSERT_FALSE(written.empty());
    EXPECT_NE(written.back().find("clientRuntimeId=rt-1"), std::string::npos);
    EXPECT_NE(written.back().find("process=true controlApi=true proxyEgress=true"), std::string::npos);
    // Three more checks are recorded once a fourth has reached the egress.
    const int checks = egress_checks.load();
    ASSERT_TRUE(wait_until([&] { return egress_checks.load() >= checks + 4; }));
    EXPECT_EQ(logs.lines_containing("event=health.result").size(), written.size());

    // The engine dies: failures are written at 1, 3 and 5 only. The first failing check may
    // still find the engine on its way out (its proxy already closed), so only the later
    // ones are sure to see the process gone.
    const auto before = logs.lines_containing("event=health.result").size();
    engine.engine().stop();
    ASSERT_TRUE(wait_until([&] {
        return health_observer::consecutive_failures().load() >= 7 &&
               consecutive_of(logs.lines_containing("event=health.result")).back() == 5;
    }));
    app.state.runtime_generation.fetch_add(1);  // a stop ends the observer
    auto all = logs.lines_containing("event=health.result");
    std::vector<std::string> failures(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Written at 1, 3 and 5, and besides where the failure stage changed (the
    // first failure may still see the engine's proxy closing, not the process gone).
    const std::vector<int> counts = consecutive_of(failures);
    std::vector<int> fixed;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 1 || counts[i] == 3 || counts[i] == 5) {
            fixed.push_back(counts[i]);
            continue;
        }
        ASSERT_GT(i, 0u) << failures[i];
        const auto stage = [](const std::string& line) {
            const auto at = line.find("failureStage=");
            return at == std::string::npos ? std::string() : line.substr(at, line.find(' ', at) - at);
        };
        EXPECT_NE(stage(failures[i]), stage(failures[i - 1])) << failures[i];
    }
    EXPECT_EQ(fixed, (std::vector<int>{1, 3, 5}));
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures.back().find("process=false controlApi=false proxyEgress=false"), std::string::npos);
    EXPECT_NE(failures.back().find("failureStage=process-dead"), std::string::npos);
}

TEST(HealthObserver, DebugSettingWritesEveryCheckAndStaleObserversEnd) {
    TestApp app;  // no active runtime: every check is "process-dead"
    check_often_with_debug_logging(app);
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    LogCapture logs;
    health_observer::reset_health_observer_state();
    // The observer's own handle on the client: released when its task ends.
    std::atomic<bool> observer_ended{false};
    std::shared_ptr<const HttpClient> client(app.state.http_client.get(), [&](const HttpClient*) { observer_ended = true; });
    health_observer::spawn_health_observer(app.app, std::move(client), [] { return true; });
    ASSERT_TRUE(wait_until([&] { return logs.lines_containing("event=health.result").size() >= 4; }));
    app.state.user_stop_requested = true;  // a user stop ends the task at its next check
    auto lines = logs.lines_containing("event=health.result");
    auto counts = consecutive_of(lines);
    ASSERT_GE(counts.size(), 4u);
    EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_NE(lines[0].find("clientRuntimeId=none"), std::string::npos);
    const auto settled = health_observer::consecutive_failures().load();
    ASSERT_TRUE(wait_until([&] { return observer_ended.load(); }));
    EXPECT_LE(health_observer::consecutive_failures().load(), settled + 1);  // at most the check in progress
    health_observer::reset_health_observer_state();
    EXPECT_FALSE(health_observer::last_health_result().has_value());
    EXPECT_EQ(health_observer::consecutive_failures().load(), 0u);
}

// An observer belongs to its engine, not to the status: an error while that
// engine runs (the TUN watchdog's give-up, a failed stop) pauses its checks, a
// later "connected" resumes them, and the end of the engine ends it.
TEST(HealthObserver, AnErrorPausesTheChecksAndTheEnginesEndEndsThem) {
    TestApp app;  // no active runtime: every check is "process-dead"
    check_often_with_debug_logging(app);
    auto vpn = vpn_process::controller(app.app);
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    LogCapture logs;
    health_observer::reset_health_observer_state();
    std::atomic<bool> engine_runs{true};
    std::atomic<int> asked{0};  // how often the observer asked whether its engine runs
    std::atomic<bool> observer_ended{false};
    std::shared_ptr<const HttpClient> client(app.state.http_client.get(), [&](const HttpClient*) { observer_ended = true; });
    health_observer::spawn_health_observer(app.app, std::move(client), [] { return true; }, [&] {
        ++asked;
        return engine_runs.load();
    });
    const auto results = [&] { return logs.lines_containing("event=health.result").size(); };
    ASSERT_TRUE(wait_until([&] { return results() >= 2; }));

    vpn.set_vpn_error(app_error("TUN_RECOVERY_FAILED", "gave up"));
    // Two rounds of the observer under the error.
    const int before = asked.load();
    ASSERT_TRUE(wait_until([&] { return asked.load() >= before + 4; }));
    EXPECT_FALSE(observer_ended.load());
    const auto paused = results();
    vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    EXPECT_TRUE(wait_until([&] { return results() >= paused + 2; })) << "the checks resume once connected";

    engine_runs = false;
    EXPECT_TRUE(wait_until([&] { return observer_ended.load(); }));
}
