// The device heartbeat against the stand-in's device-report endpoint, with
// shortened durations.

#include "support/paths.hpp"
#include "support/vpn_control_access.hpp"
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include <functional>

#include "auth/account_commands.hpp"
#include "api/endpoints.hpp"
#include "auth/device_report.hpp"
#include "auth/heartbeat.hpp"
#include "control_api/control_api.hpp"
#include "singbox/region_templates.hpp"
#include "runtime/vpn_status.hpp"
#include "store/login_store.hpp"
#include "vpn_process/vpn_process.hpp"
#include "support/engine.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


json local_build_config() {
    std::ifstream in(std::string(::ravu2::test::source_dir()) + "/config/build/local.json");
    return json::parse(in);
}

// In-process: one application handle signed in at the stand-in; ticks are run by hand.
class HeartbeatTick : public ::testing::Test {
protected:
    void SetUp() override {
        api::AccountEndpoints ep = api::account_endpoints();
        ep.api_primary = StandinService::base(standin.primary_port) + "/modules/addons/kestrova_nodes/api/kestrova_client.php";
        ep.api_backup = StandinService::base(standin.backup_port) + "/modules/addons/kestrova_nodes/api/kestrova_client.php";
        ep.report_url = StandinService::base(standin.report_port) + "/device/report_device.php";
        api::set_account_endpoints(ep);
        auto t = api::account_timings();
        t.enforcement_permit_wait = std::chrono::milliseconds(300);
        api::set_account_timings(t);
        auto login = ta.run(auth::login(ta.app, json{{"email", kStandinEmail}, {"password", kStandinPassword}}));
        ASSERT_TRUE(login.has_value()) << login.error().message;
        standin.reset();
    }
    json reports() { return standin.requests_for("report"); }
    // Needs at least one recorded report, because back() on an empty array is undefined. The
    // recorded body is text and has to be parsed a second time.
    json last_body() { return json::parse(reports().back()["body"].get<std::string>()); }
    // Signed in means that a stored password can be read. A failed read counts as signed out, just
    // like an absent password.
    bool signed_in() {
        auto pw = store::get_login_password(ta.app);
        return pw && pw->has_value();
    }

    StandinService standin;  // first: exports the test CA before the client exists
    TestApp ta;
    // Carries the previous traffic sample from one tick to the next, so a test must pass this same
    // object to all its ticks.
    auth::HeartbeatState hb;
};

TEST_F(HeartbeatTick, ReportIsSignedAndComplete) {
    auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_TRUE(out.sent);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0]["signatureValid"]);
    EXPECT_TRUE(r[0]["tokenValid"]);
    const json body = json::parse(r[0]["body"].get<std::string>());
    EXPECT_EQ(body.size(), 20u);
    EXPECT_EQ(body["email"], kStandinEmail);
    EXPECT_EQ(body["connection_mode"], "未连接");
    EXPECT_EQ(body["platform"], "linux");
    // Checked here as well, with the key from the local build configuration.
    const std::string key = local_build_config()["reportSecretKey"];
    // Rebuilt from the headers as they arrived, so the check fails if the timestamp or nonce that
    // was signed is not the one that was sent.
    const std::string signed_text = body["device_id"].get<std::string>() + ":" + recorded_header(r[0], "X-Timestamp") +
                                    ":" + recorded_header(r[0], "X-Nonce");
    EXPECT_EQ(recorded_header(r[0], "X-Signature"), auth::sign_text_hex(signed_text, key));
    EXPECT_EQ(recorded_header(r[0], "User-Agent"), "kestrova-client");
}

TEST_F(HeartbeatTick, TrafficRatesComeFromThePreviousSample) {
    // Sets the connected state directly, since the tick takes its mode and rates from the
    // application state and no engine is needed here.
    VpnControlTestAccess::status(ta.state).set(VpnStatusSnapshot{VpnStatus::Connected, std::nullopt, 1});
    ta.state.active_config_text.set(std::string(R"({"inbounds":[{"type":"tun"}]})"));
    ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_EQ(last_body()["upload_rate"], 0);  // first connected tick
    EXPECT_EQ(last_body()["connection_mode"], "TUN/Global");
    // The engine's totals grow between two reports.
    ta.state.traffic_snapshot.with([](TrafficSnapshot& t) { t.upload_total += 3000000; });
    ta.run(auth::heartbeat_tick(ta.app, hb));
    // The time between the two ticks is not controlled, so the exact rate is unknown. Only the
    // side whose total grew may be above zero.
    EXPECT_GT(last_body()["upload_rate"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(last_body()["download_rate"], 0);
    VpnControlTestAccess::status(ta.state).set(VpnStatusSnapshot{});
    ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_EQ(last_body()["upload_rate"], 0);
    // Losing the connection must drop the stored sample. Otherwise the first tick of the next
    // connection would be measured against totals of the old one.
    EXPECT_FALSE(hb.previous.has_value());
}

TEST_F(HeartbeatTick, EnforcementRepliesAreExactAndWorkWithHttp500) {
    struct Case {
        json reply_switch;
        std::optional<std::string> acted;
    };
    // A code acts only when it matches exactly: another letter case or surrounding spaces leave
    // the client alone, and HTTP 500 does not stop a matching code from working. The acting row
    // has to stay last, because it leaves the status at Error and the other rows expect
    // Disconnected.
    const std::vector<Case> cases = {
        {{{"status", "Banned"}, {"http", 500}}, std::nullopt},
        {{{"status", " banned "}, {"http", 200}}, std::nullopt},
        {{{"status", "LIMIT_EXCEEDED"}}, std::nullopt},
        {{{"raw", "not json"}, {"http", 500}}, std::nullopt},
        {{{"status", "limit_exceeded"}, {"http", 500}}, "limit_exceeded"},
    };
    for (const auto& c : cases) {
        standin.set_switch({{"report", c.reply_switch}});
        auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
        // The report counts as sent even when the reply is HTTP 500 or no JSON at all.
        EXPECT_TRUE(out.sent) << c.reply_switch.dump();
        EXPECT_EQ(out.reply_status, c.acted) << c.reply_switch.dump();
        auto status = ta.state.vpn.status();
        if (c.acted) {
            EXPECT_EQ(status->status, VpnStatus::Error);
            EXPECT_EQ(status->detail, "账号同时在线设备数已达上限");
            // The pages word it by the code; the detail stays the service's text.
            const json record = runtime::current_vpn_status_value(ta.state);
            EXPECT_EQ(record["errorCode"], "DEVICE_LIMIT_EXCEEDED") << record.dump();
            EXPECT_EQ(record["errorDetails"], nullptr) << record.dump();
        } else {
            EXPECT_EQ(status->status, VpnStatus::Disconnected) << c.reply_switch.dump();
        }
        // Neither an ignored reply nor the device limit may sign the user out; the limit only
        // changes the status.
        EXPECT_TRUE(signed_in());
    }
    // The next report carries the limit as its core error.
    standin.set_switch({{"report", nullptr}});
    // The limit left the status at Error with its detail, and with no other error recorded the
    // report takes core_error from that detail.
    ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_EQ(last_body()["core_error"], "账号同时在线设备数已达上限");
}

// A ban while the engine runs: the engine is stopped, the status is the ban's
// "error" and the program is asked to end, once.
TEST_F(HeartbeatTick, BannedStopsTheRunningEngineAndAsksForOneExit) {
    const int mixed = free_tcp_port(), control = free_tcp_port();
    // Makes the application look for the control API on the same port that the engine's
    // configuration below is given.
    ScopedEnv endpoint("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(control));
    auto pid = ta.run(vpn_process::start_local_runtime(
        ta.app, ta.state.http_client, "profile-1", engine_path(), ta.home.path() / "config.json",
        mixed_runtime_config(mixed, control, control_api::control_api_secret()).dump()));
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    // A failing ASSERT leaves the test body at once, so the cleanup sits in a destructor that runs
    // on that path too. The reference stays valid because the application belongs to the fixture
    // and outlives this local object.
    struct KillAtEnd {  // whatever the tick did, no engine outlives the test
        App& app;
        ~KillAtEnd() { vpn_process::force_kill_owned_local_runtime(app); }
    } kill_at_end{ta.app};
    // The engine was started directly through vpn_process, so the controller has to be told about
    // the runtime before it reports Connected. Without this the ban would meet a client that looks
    // idle.
    VpnControlTestAccess::set_runtime(ta.state, ActiveRuntime{"id-1", "system-proxy", engine_path(), ta.home.path() / "config.json", 1,
                                              static_cast<std::uint16_t>(mixed), false});
    ASSERT_EQ(ta.state.vpn.status()->status, VpnStatus::Connected);

    standin.set_switch({{"report", {{"status", "banned"}}}});
    auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_EQ(out.reply_status, "banned");
    // Stopped and reaped by the tick itself, not by the exit it asked for.
    const std::string stat = "/proc/" + std::to_string(*pid) + "/stat";
    // A process that has ended but was not waited for still has its /proc entry, so a missing file
    // proves that it was reaped as well as stopped. On failure the message prints the process
    // state.
    EXPECT_FALSE(fs::exists(stat)) << read_file(stat);
    auto status = ta.state.vpn.status();
    EXPECT_EQ(status->status, VpnStatus::Error);
    EXPECT_EQ(status->detail, std::optional<std::string>("设备已被管理员封禁"));
    EXPECT_EQ(runtime::current_vpn_status_value(ta.state)["errorCode"], "DEVICE_BANNED");
    // The test application records exit requests instead of ending the test process. The
    // comparison fixes both the code, 0, and that there was exactly one request.
    EXPECT_EQ(ta.exits.codes(), std::vector<int>{0});
}

TEST_F(HeartbeatTick, ForceDisconnectSignsOutButKeepsTheEmail) {
    standin.set_switch({{"report", {{"status", "force_disconnect"}, {"http", 500}}}});
    auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
    EXPECT_EQ(out.reply_status, "force_disconnect");
    // The reaction works under the VPN permit, so the permit must be free again when the tick
    // returns, or the next connect would be blocked.
    EXPECT_FALSE(ta.state.vpn.permit_held());
    EXPECT_FALSE(ta.state.vpn.busy());
    EXPECT_FALSE(signed_in());
    EXPECT_FALSE(fs::exists(ta.data() / "login-cache.json"));
    auto id = store::get_login_identity(ta.app);
    ASSERT_TRUE(id && id->has_value());
    // The sign-in email is stored apart from the password and the login cache, which is why it
    // survives while both of those are gone.
    EXPECT_EQ(**id, kStandinEmail);
    EXPECT_EQ(ta.state.vpn.status()->status, VpnStatus::Disconnected);
    // Signed out: the next tick sends nothing.
    standin.reset();
    EXPECT_FALSE(ta.run(auth::heartbeat_tick(ta.app, hb)).sent);
    EXPECT_EQ(reports().size(), 0u);
}

TEST_F(HeartbeatTick, EnforcementWaitsForARunningOperation) {
    struct Case {
        const char* reply;
        // Whether the reaction to the reply has happened.
        std::function<bool()> acted;
    };
    // The checks are functions because they have to read the state afresh, once while the permit
    // is held and once after it has been released.
    const std::vector<Case> cases = {
        {"limit_exceeded",
         [this] {
             auto status = ta.state.vpn.status();
             return status && status->status == VpnStatus::Error && status->detail == "账号同时在线设备数已达上限";
         }},
        // Last: it signs out, and a signed-out heartbeat sends nothing.
        {"force_disconnect", [this] { return !signed_in(); }},
    };
    for (const auto& c : cases) {
        standin.set_switch({{"report", {{"status", c.reply}}}});
        // Another operation keeps the permit past the bound: nothing is changed.
        {
            auto held = VpnControlTestAccess::permit(ta.state).try_acquire();
            ASSERT_TRUE(held.has_value());
            // The permit stays held for the whole tick, so the reaction waits its 300 ms and gives
            // up. The reply code is still returned, which means that reply_status tells what the
            // service said and not that it was carried out.
            auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
            EXPECT_EQ(out.reply_status, c.reply);
            EXPECT_FALSE(c.acted()) << c.reply;
        }
        // An operation that ends while the reaction waits: the reaction follows it.
        auto t = api::account_timings();
        // With a bound this long, the release by the thread below ends the wait and not the time
        // limit.
        t.enforcement_permit_wait = std::chrono::seconds(30);
        api::set_account_timings(t);
        auto held = VpnControlTestAccess::permit(ta.state).try_acquire();
        ASSERT_TRUE(held.has_value());
        // Taken before the tick, so the thread can tell the new report from those of earlier rows.
        const std::size_t before = reports().size();
        // The tick blocks this thread while it waits for the permit, so the release has to come
        // from another one. The guard is moved into the lambda, which must be mutable to release
        // it. The deadline lets the thread end, and the join below return, even if no report
        // arrives.
        std::thread releaser([this, before, g = std::move(*held)]() mutable {
            // The report has reached the service: its reply is on the way.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (reports().size() == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            g.release();
        });
        auto out = ta.run(auth::heartbeat_tick(ta.app, hb));
        // Joined before the checks, since destroying a thread that is still joinable would
        // terminate the whole test program.
        releaser.join();
        EXPECT_EQ(out.reply_status, c.reply);
        EXPECT_TRUE(c.acted()) << c.reply;
        EXPECT_FALSE(ta.state.vpn.permit_held());
        // Back to the short bound, because the first half of the next row waits it out in full.
        t.enforcement_permit_wait = std::chrono::milliseconds(300);
        api::set_account_timings(t);
    }
}

TEST_F(HeartbeatTick, LastErrorStaysUntilAReportIsDelivered) {
    ta.state.last_vpn_error.set(std::string("engine crashed"));
    standin.set_switch({{"report", {{"hang", true}}}});
    auto t = api::account_timings();
    t.report_timeout = std::chrono::milliseconds(300);
    api::set_account_timings(t);
    EXPECT_FALSE(ta.run(auth::heartbeat_tick(ta.app, hb)).sent);
    EXPECT_EQ(*ta.state.last_vpn_error.get(), std::optional<std::string>("engine crashed"));
    standin.set_switch({{"report", nullptr}});
    EXPECT_TRUE(ta.run(auth::heartbeat_tick(ta.app, hb)).sent);
    EXPECT_EQ(last_body()["core_error"], "engine crashed");
    // Cleared only after delivery, so the same error is not sent again with each later heartbeat.
    EXPECT_FALSE(ta.state.last_vpn_error.get()->has_value());
}

// The whole program: the loop starts on its own, a ban ends the process with code 0.
TEST(HeartbeatLoop, BannedEndsTheProgramThroughTheExitHandler) {
    StandinService standin;
    TempDir home{"ravu2-heartbeat"};
    LiveSession s(home.path(), standin.client_env({{"heartbeatFirstDelayMs", 100}, {"heartbeatPeriodMs", 200}}));
    ASSERT_EQ(s.invoke("auth:login", {{"email", kStandinEmail}, {"password", kStandinPassword}})["ok"], true) << s.output();
    // The first report is due after 100 ms and the next ones every 200 ms. Waiting for two shows
    // that the loop repeats and does not stop after its first tick.
    ASSERT_TRUE(wait_until([&] { return standin.requests_for("report").size() >= 2; })) << s.output();
    auto first = standin.requests_for("report")[0];
    EXPECT_TRUE(first["signatureValid"]);
    EXPECT_EQ(json::parse(first["body"].get<std::string>()).size(), 20u);

    standin.set_switch({{"report", {{"status", "banned"}, {"http", 500}}}});
    auto status = s.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << s.output();
    // wait_exit returns a raw wait status. The exit code is meaningful only if the process ended
    // by itself and was not killed by a signal.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(s.output().find("[heartbeat] Device is banned, disconnecting VPN..."), std::string::npos);
}

}  // namespace

// Without the heartbeat loop (smoke mode runs none) the refresh still compares
// the running engine's configuration with the one a start would render now.
TEST_F(HeartbeatTick, RefreshComparesTheRunningConfigurationWithoutTheHeartbeatLoop) {
    // The refresh renders a configuration to compare with, which needs the local templates copied
    // from this resource directory first.
    ta.shell.set_dir(AppDir::Resource, std::filesystem::path(binary_dir()) / "resources");
    ASSERT_TRUE(singbox::copy_local_templates_if_available(ta.app));
    const json check = {{"checkRuntimeConfigChange", true}};
    auto idle = ta.run(auth::refresh_session_summary(ta.app, check));
    ASSERT_TRUE(idle.has_value()) << to_debug_string(idle.error());
    EXPECT_EQ((*idle)["runtimeConfigChanged"], false) << "no engine runs";

    // Only the connected flag and a configuration text are set; no engine process is started. The
    // empty outbound list differs from what a start would render, so the refresh has to report a
    // change.
    VpnControlTestAccess::set_runtime_connected(ta.state, true);
    ta.state.active_config_text.set(std::string(R"({"outbounds":[]})"));
    auto changed = ta.run(auth::refresh_session_summary(ta.app, check));
    ASSERT_TRUE(changed.has_value()) << to_debug_string(changed.error());
    EXPECT_EQ((*changed)["runtimeConfigChanged"], true);
}
