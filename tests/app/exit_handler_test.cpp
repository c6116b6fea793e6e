#include <gtest/gtest.h>

#include <atomic>

#include "application/application.hpp"
#include "platform/system_proxy_guard.hpp"
#include "support/fake_host.hpp"
#include "support/log_capture.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStopBegin = "info [app] event=app.exit.stop.begin";
constexpr const char* kForceBegin =
    "warn [app] event=app.exit.force.begin message='User requested second exit during stopping, forcing immediate "
    "exit'";
constexpr const char* kFinish = "info [app] event=app.exit.finish";
constexpr const char* kRestoreFailed = "Failed to restore the desktop proxy before exit";

enum class StopBehaviour { Hangs, Succeeds, Refused, Throws, HangsUntilReleased };

// The engine side of the exit, recorded. A stop that hangs, throws or is
// refused has no real counterpart that can be set up on demand, so the exit
// handling gets this one as its engine.
struct RecordingEngineExit final : EngineExit {
    explicit RecordingEngineExit(StopBehaviour behaviour, RecordingShell& shell) : behaviour(behaviour), shell(shell) {}
    StopBehaviour behaviour;
    RecordingShell& shell;
    std::atomic<int> stops{0}, kills{0};
    std::atomic<int> kills_before_exit{-1};
    std::atomic<bool> release{false};

    Task<Status> stop(App&) override { return run_stop(this); }
    void force_kill(App&) override {
        ++kills;
        if (!shell.exit_code()) kills_before_exit = kills.load();
    }
    static Task<Status> run_stop(RecordingEngineExit* self) {
        ++self->stops;
        if (self->behaviour == StopBehaviour::Hangs) co_await sleep_for(std::chrono::hours(1));
        while (self->behaviour == StopBehaviour::HangsUntilReleased && !self->release)
            co_await sleep_for(std::chrono::milliseconds(5));
        if (self->behaviour == StopBehaviour::Refused)
            co_return fail("VPN_OPERATION_IN_PROGRESS", "Another VPN operation is in progress");
        if (self->behaviour == StopBehaviour::Throws) throw std::runtime_error("engine stop blew up");
        co_return Status{};
    }
};

struct ExitFixture {
    // Declared before the application so that late exit tasks never outlive them.
    TempDir home;
    RecordingShell shell{home.path()};
    RecordingTray tray;
    RecordingEngineExit engine;
    Application application{shell, tray, {.log_to_stderr = true}};

    explicit ExitFixture(StopBehaviour stop) : engine(stop, shell) {
        // A guard that cannot be read: every restore fails, and says so in the log.
        auto guard = platform::system_proxy_guard_path(application.app());
        if (guard) std::filesystem::create_directories(*guard);
    }
    BridgeState& state() { return application.app().state(); }
    ExitDecision request(ExitOrigin origin = ExitOrigin::Requested) {
        return handle_exit_request(application.app(), origin, engine);
    }
};

}  // namespace

TEST(ExitHandling, HangingStopIsForcedBySecondRequest) {
    LogCapture log;
    ExitFixture f(StopBehaviour::Hangs);

    EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);
    EXPECT_EQ(f.state().exit_phase.load(), 1);
    EXPECT_TRUE(f.state().quitting.load());
    ASSERT_TRUE(log.wait_for(kStopBegin));
    EXPECT_FALSE(f.shell.wait_for_exit(50ms).has_value()) << "the graceful stop hangs on the engine";

    EXPECT_EQ(f.request(), ExitDecision::ForcedStarted);
    EXPECT_EQ(f.state().exit_phase.load(), 2);
    EXPECT_EQ(f.shell.wait_for_exit(), 0);
    EXPECT_GE(f.engine.kills_before_exit.load(), 1) << "the owned engine is killed before the process ends";
    EXPECT_GE(log.count(kRestoreFailed), 1u);
    EXPECT_GE(f.tray.removals(), 1);

    // Further requests while forcing: the warning again and one more forced task each.
    EXPECT_EQ(f.request(), ExitDecision::ForcedStarted);
    EXPECT_EQ(f.state().exit_phase.load(), 2);
    EXPECT_EQ(log.count(kForceBegin), 2u);
    EXPECT_EQ(log.count(kFinish), 0u);
    EXPECT_EQ(f.engine.stops.load(), 1);
}

TEST(ExitHandling, GracefulStopFinishesThenRefusesFurtherRequests) {
    LogCapture log;
    ExitFixture f(StopBehaviour::Succeeds);
    EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);
    EXPECT_EQ(f.shell.wait_for_exit(), 0);
    ASSERT_TRUE(log.wait_for(kFinish));
    EXPECT_EQ(f.state().exit_phase.load(), 3);
    EXPECT_EQ(f.engine.kills.load(), 0) << "a successful stop needs no kill";
    EXPECT_EQ(log.count(kRestoreFailed), 1u);
    EXPECT_EQ(f.tray.removals(), 1);
    EXPECT_EQ(f.request(), ExitDecision::Ignored);
    EXPECT_EQ(f.state().exit_phase.load(), 3);
    EXPECT_EQ(log.count(kForceBegin), 0u);
    auto lines = log.lines();
    auto pos = [&](const char* needle) {
        return std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(needle) != std::string::npos; });
    };
    EXPECT_LT(pos(kStopBegin), pos(kFinish));
}

// A lower module's request carrying a non-zero code (the heartbeat's, for one)
// goes through the application to the runtime's own engine stop, and the
// program still ends with 0.
TEST(ExitHandling, ALowerModulesRequestStopsTheRuntimeAndEndsWithZero) {
    LogCapture log;
    TempDir home;
    RecordingShell shell{home.path()};
    RecordingTray tray;
    Application application{shell, tray, {.log_to_stderr = true}};
    application.app().request_exit(7);
    EXPECT_EQ(shell.wait_for_exit(), 0);
    ASSERT_TRUE(log.wait_for(kFinish));
    EXPECT_EQ(log.count("Failed to stop VPN runtime before exit"), 0u) << "nothing ran, so the stop succeeds";
    EXPECT_EQ(application.app().state().vpn.status()->status, VpnStatus::Disconnected);
    EXPECT_EQ(tray.removals(), 1);
}

TEST(ExitHandling, RefusedOrThrowingStopStillKillsTheOwnedEngine) {
    struct Case {
        StopBehaviour stop;
        const char* warning;
    } cases[] = {
        {StopBehaviour::Refused,
         "warn [app] Failed to stop VPN runtime before exit: AppError { code: \"VPN_OPERATION_IN_PROGRESS\", "
         "message: \"Another VPN operation is in progress\", details: None }"},
        {StopBehaviour::Throws,
         "warn [app] Failed to stop VPN runtime before exit: AppError { code: \"VPN_STOP_FAILED\", "
         "message: \"The VPN runtime stop failed: engine stop blew up\", details: None }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        LogCapture log;
        ExitFixture f(c.stop);
        EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);
        EXPECT_EQ(f.shell.wait_for_exit(), 0);
        EXPECT_EQ(f.engine.kills_before_exit.load(), 1);
        EXPECT_EQ(log.count(c.warning), 1u);
        EXPECT_TRUE(log.wait_for(kFinish));
        // The permit and the busy flag are given back whatever the stop did.
        EXPECT_FALSE(f.state().vpn.busy());
        EXPECT_FALSE(f.state().vpn.permit_held());
    }
}

TEST(ExitHandling, OnlyTheShellsLastWindowRequestIsRefusedAfterCloseToTray) {
    {
        ExitFixture f(StopBehaviour::Succeeds);
        f.state().main_close_pending = true;
        EXPECT_EQ(f.request(ExitOrigin::LastWindowClosed), ExitDecision::Refused);
        EXPECT_FALSE(f.state().main_close_pending.load());
        EXPECT_EQ(f.state().exit_phase.load(), 0);
        EXPECT_FALSE(f.state().quitting.load());
        // The next quit from the tray goes ahead.
        EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);
        EXPECT_EQ(f.shell.wait_for_exit(), 0);
    }
    {
        // Main window closed to the tray while another window stays open: the
        // shell makes no request, the flag stays set, and a tray quit is not refused.
        ExitFixture f(StopBehaviour::Succeeds);
        f.state().main_close_pending = true;
        EXPECT_EQ(f.request(ExitOrigin::Requested), ExitDecision::GracefulStarted);
        EXPECT_FALSE(f.state().main_close_pending.load());
        EXPECT_EQ(f.shell.wait_for_exit(), 0);
    }
    {
        // During a stop a pending flag is cleared and does not refuse the request.
        ExitFixture f(StopBehaviour::Hangs);
        EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);
        f.state().main_close_pending = true;
        EXPECT_EQ(f.request(ExitOrigin::LastWindowClosed), ExitDecision::ForcedStarted);
        EXPECT_FALSE(f.state().main_close_pending.load());
        EXPECT_EQ(f.shell.wait_for_exit(), 0);
    }
}

TEST(ExitHandling, PhasesIdleStoppingForcingFinished) {
    LogCapture log;
    ExitFixture f(StopBehaviour::HangsUntilReleased);
    EXPECT_EQ(f.state().exit_phase.load(), 0);

    EXPECT_EQ(f.request(), ExitDecision::GracefulStarted);  // idle -> stopping
    EXPECT_EQ(f.state().exit_phase.load(), 1);
    ASSERT_TRUE(log.wait_for(kStopBegin));

    EXPECT_EQ(f.request(), ExitDecision::ForcedStarted);  // stopping -> forcing
    EXPECT_EQ(f.state().exit_phase.load(), 2);
    EXPECT_EQ(f.shell.wait_for_exit(), 0);  // the forced task ends the process at once

    f.engine.release = true;  // the engine stop returns after all: forcing -> finished
    ASSERT_TRUE(log.wait_for(kFinish));
    EXPECT_EQ(f.state().exit_phase.load(), 3);
    EXPECT_EQ(f.request(), ExitDecision::Ignored);
    EXPECT_EQ(f.state().exit_phase.load(), 3);
    EXPECT_EQ(log.count(kForceBegin), 1u);
    EXPECT_EQ(f.shell.exit_code(), 0);
}
