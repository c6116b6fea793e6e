// The runtime-operation permit, the operation epoch and the give-up counter.

#include "engine_fixture.hpp"
#include "support/vpn_control_access.hpp"

#include "core/build_config.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"
#include "store/login_store.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;
using ravu2::vpn_process::OperationTrigger;
using ravu2::vpn_process::VpnRuntimeOperation;

namespace {
std::size_t status_events(TestApp& t) { return t.shell.events("vpn:onStatus").size(); }
}  // namespace

TEST_F(EngineRuntimeTest, HeldPermitRefusesEveryOperationAtOnce) {
    auto held = VpnControlTestAccess::permit(t_.state).try_acquire();
    ASSERT_TRUE(held);
    for (auto op : {VpnRuntimeOperation::Start("p"), VpnRuntimeOperation::Stop(), VpnRuntimeOperation::Toggle("p")}) {
        auto r = t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client, op, OperationTrigger::User));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), app_error("VPN_OPERATION_IN_PROGRESS", "A VPN runtime operation is already in progress"));
    }
    auto restart = t_.run(vpn_process::restart_vpn_runtime(t_.app, t_.state.http_client, "p"));
    ASSERT_FALSE(restart);
    EXPECT_EQ(restart.error().stage, "stop");
    EXPECT_EQ(status_events(t_), 0u);
    // Each refused user request still counts, so a waiting reconnect gives up.
    EXPECT_EQ(t_.state.vpn.operation_epoch(), 3u);
}

TEST_F(EngineRuntimeTest, NoLoginCacheEndsTheStartBeforeAnyStatusChange) {
    auto r = t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client,
                                                           VpnRuntimeOperation::Start("p"), OperationTrigger::User));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app_error("AUTH_REAUTH_REQUIRED", "Please login again to continue"));
    EXPECT_EQ(status_events(t_), 0u);
    EXPECT_FALSE(t_.state.vpn.busy());
    EXPECT_FALSE(t_.state.vpn.permit_held());
}

TEST_F(EngineRuntimeTest, UserRequestsAdvanceTheEpochAndResetTheGiveUpCounter) {
    struct Case {
        VpnRuntimeOperation op;
        OperationTrigger trigger;
        std::uint64_t epoch_step;
        bool resets_attempts;
    } cases[] = {
        {VpnRuntimeOperation::Start("p"), OperationTrigger::User, 1, true},
        {VpnRuntimeOperation::Toggle("p"), OperationTrigger::User, 1, true},
        {VpnRuntimeOperation::Stop(), OperationTrigger::User, 1, false},
        {VpnRuntimeOperation::Start("p"), OperationTrigger::Automatic, 0, false},
        {VpnRuntimeOperation::Stop(), OperationTrigger::Automatic, 0, false},
    };
    for (const auto& c : cases) {
        VpnControlTestAccess::set_recovery_attempts(t_.state, 4);
        const auto before = t_.state.vpn.operation_epoch();
        (void)t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client, c.op, c.trigger));
        EXPECT_EQ(t_.state.vpn.operation_epoch() - before, c.epoch_step);
        EXPECT_EQ(t_.state.vpn.recovery_attempts(), c.resets_attempts ? 0u : 4u);
    }
}

// An operation whose body throws half way (a stop that blows up has no real
// counterpart to set up) gives the permit and the busy flag back, so the next
// operation is accepted rather than refused as "in progress" for good.
static Task<Result<json>> stop_that_throws() {
    throw std::runtime_error("engine stop blew up");
    co_return json{};
}

TEST_F(EngineRuntimeTest, StopThatThrowsLeavesThePermitFreeForTheNextStart) {
    EXPECT_THROW((void)t_.run(vpn_process::with_operation(t_.app, vpn_process::OperationKind::Stop,
                                                          OperationTrigger::User, stop_that_throws)),
                 std::runtime_error);
    EXPECT_FALSE(t_.state.vpn.busy());
    EXPECT_FALSE(t_.state.vpn.permit_held());

    auto r = t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client,
                                                           VpnRuntimeOperation::Start("p"), OperationTrigger::User));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "AUTH_REAUTH_REQUIRED") << "the start was taken up, not refused";
}

TEST_F(EngineRuntimeTest, StopWithNothingRunningSucceeds) {
    auto r = t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client, VpnRuntimeOperation::Stop()));
    ASSERT_TRUE(r) << to_debug_string(r.error());
    EXPECT_EQ((*r)["state"], "disconnected");
    EXPECT_EQ(t_.state.runtime_generation.load(), 2u);
    EXPECT_FALSE(t_.state.vpn.busy());
    // Nothing was connected: no "connected ... Disconnecting..." with a fresh
    // connected time on the way, and "disconnected" is no change to announce.
    EXPECT_EQ(status_events(t_), 0u);
    EXPECT_EQ(status()->status, VpnStatus::Disconnected);
}

// An engine known only from the pid file (left by an earlier run) is stopped
// by a start before anything else happens, not left beside the new one; a
// toggle that finds it resolves to a stop.
TEST_F(EngineRuntimeTest, LeftoverEngineFromThePidFileIsStoppedByStartAndToggle) {
    namespace fs = std::filesystem;
    auto installed = platform::linux::data_engine_path(t_.app, build_config_string("resourceVersion"));
    ASSERT_TRUE(installed);
    fs::create_directories(installed->parent_path());
    fs::copy_file(engine_path(), *installed, fs::copy_options::overwrite_existing);
    write_file(t_.home.path() / "leftover.json", config());

    // Signed in, with a package list the start cannot render.
    ASSERT_TRUE(store::persist_login_state(t_.app, "user@example.test", "secret", json{{"packages", json::array()}}));

    for (auto op : {VpnRuntimeOperation::Start("p"), VpnRuntimeOperation::Toggle("p")}) {
        const bool toggle = op.kind == vpn_process::OperationKind::Toggle;
        Child leftover({installed->string(), "run", "-c", (t_.home.path() / "leftover.json").string()});
        ASSERT_TRUE(wait_for_port(mixed_port_));
        ASSERT_TRUE(platform::linux::remember_runtime_pid(t_.app, static_cast<std::uint32_t>(leftover.pid())));
        ASSERT_TRUE(vpn_process::is_managed_runtime_running(t_.app));
        const auto events_before = t_.shell.events().size();

        auto r = t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client, op, OperationTrigger::User));
        EXPECT_TRUE(eventually([&] { return !leftover.running(); }, std::chrono::seconds(5))) << toggle;
        EXPECT_FALSE(platform::linux::read_runtime_pid(t_.app).value().has_value());
        std::vector<std::string> states;
        auto events = t_.shell.events();
        for (std::size_t i = events_before; i < events.size(); ++i)
            if (events[i].name == "vpn:onStatus") states.push_back(events[i].payload["state"]);
        if (toggle) {
            // Resolved to a stop: the user stop's two status changes.
            ASSERT_TRUE(r) << to_debug_string(r.error());
            EXPECT_EQ(states, (std::vector<std::string>{"connected", "disconnected"}));
        } else {
            // The start fails later (no start files in this setup); the leftover is
            // gone by then. "connecting" again after the leftover stop is no change.
            ASSERT_FALSE(r);
            EXPECT_EQ(states, (std::vector<std::string>{"connecting", "error"}));
        }
    }
}

TEST(VpnOperations, LogoutStopWaitsForTheOperationPermit) {
    TestApp t;
    auto held = VpnControlTestAccess::permit(t.state).try_acquire();
    ASSERT_TRUE(held.has_value());
    auto fut = asio::co_spawn(t.runtime.io(), vpn_process::stop_vpn_runtime_for_logout(t.app), asio::use_future);
    // The stop is waiting for the permit, not refused and not done.
    ASSERT_TRUE(eventually([&] { return t.state.vpn.permit_waiters() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(status_events(t), 0u);
    held.reset();
    auto result = fut.get();
    ASSERT_TRUE(result.has_value()) << to_debug_string(result.error());
    EXPECT_EQ((*result)["state"], "disconnected");
    EXPECT_FALSE(t.state.vpn.busy());
    EXPECT_FALSE(t.state.vpn.permit_held());
}

TEST(VpnOperations, AStopWhoseGuardRestoreFailsReportsTheFailure) {
    TestApp t;
    // A guard that cannot be read: the desktop proxy cannot be put back.
    auto guard = platform::system_proxy_guard_path(t.app);
    ASSERT_TRUE(guard.has_value());
    std::filesystem::create_directories(*guard);
    VpnControlTestAccess::set_runtime(t.state, ActiveRuntime{.client_runtime_id = "r", .mixed_port = 20808, .privileged = false});
    VpnControlTestAccess::set_runtime_connected(t.state, true);
    auto r = t.run(vpn_process::run_vpn_runtime_operation(t.app, t.state.http_client, VpnRuntimeOperation::Stop(),
                                                          OperationTrigger::User));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SYSTEM_PROXY_GUARD_CLEAR_FAILED");
    EXPECT_EQ(t.state.vpn.status()->status, VpnStatus::Error);
    // The record stays, so the next stop tries the restore again.
    EXPECT_TRUE(vpn_process::active_runtime_snapshot(t.state).has_value());
    EXPECT_FALSE(t.state.vpn.busy());
}
