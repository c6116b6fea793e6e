// The engine child with the real engine: start, early exit, readiness
// failure, the exit monitor and the stops.

#include <fstream>

#include "engine_fixture.hpp"

using namespace ravu2;
using namespace ravu2::test;
using ravu2::vpn_process::services;

TEST_F(EngineRuntimeTest, StartRecordsTheChildAndAKillIsReportedAsError) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    EXPECT_TRUE(process_alive(*pid));
    EXPECT_EQ(status()->status, "connected");
    EXPECT_TRUE(t_.state.runtime_connected.load());
    EXPECT_TRUE(vpn_process::is_local_runtime_process_running(t_.state));
    EXPECT_TRUE(wait_for_port(mixed_port_, std::chrono::seconds(5)));
    // The pid file names the engine from the spawn on.
    EXPECT_EQ(pid_log(), std::vector<std::string>{"remember " + std::to_string(*pid)});

    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // The exit monitor reports the error, then forgets the child and clears the pid file.
    ASSERT_TRUE(eventually([&] { return status()->status == "error" && pid_log().back() == "clear"; },
                           std::chrono::seconds(10)))
        << status()->status << " / " << pid_log().back();
    EXPECT_EQ(status()->detail, "sing-box exited with code=None");
    EXPECT_FALSE(t_.state.runtime_connected.load());
    EXPECT_FALSE(t_.state.engine_child.get().value());
}

TEST_F(EngineRuntimeTest, EngineThatExitsAtOnceFailsTheStart) {
    auto pid = start(config(false));
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().code, "VPN_START_FAILED");
    EXPECT_EQ(pid.error().message, "sing-box exited immediately after start");
    EXPECT_EQ(pid.error().details, json({{"status", 1}}));
    EXPECT_FALSE(t_.state.engine_child.get().value());
    ASSERT_EQ(pid_log().size(), 2u);
    EXPECT_EQ(pid_log()[1], "clear");
}

TEST_F(EngineRuntimeTest, BinaryThatIsNotExecutable) {
    write_file(t_.home.path() / "plain", "#!/bin/sh\n");
    std::filesystem::create_directories(t_.home.path() / "dir");
    for (auto p : {t_.home.path() / "plain", t_.home.path() / "dir", t_.home.path() / "missing"}) {
        auto r = t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "p", p, "c.json", "{}"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "SINGBOX_BINARY_NOT_EXECUTABLE");
        EXPECT_EQ(r.error().details, json({{"binaryPath", p.string()}}));
    }
    EXPECT_TRUE(pid_log().empty());
}

TEST_F(EngineRuntimeTest, ReadinessFailureStopsAndReapsTheEngine) {
    // The engine runs, but readiness is checked on a port nothing listens on.
    services().wait_for_control_api_ready = [](App&, vpn_process::ClientRef client, vpn_process::EngineLiveness) {
        return poll_control_api(1, std::move(client), 3);
    };
    auto r = start(config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SINGBOX_CONTROL_UNREACHABLE");
    auto log = pid_log();
    ASSERT_EQ(log.size(), 2u);
    const auto pid = static_cast<std::uint32_t>(std::stoul(log[0].substr(9)));
    // Reaped, not a zombie: the pid is gone.
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(log[1], "clear");
    EXPECT_FALSE(t_.state.engine_child.get().value());
    EXPECT_NE(status()->status, "connected");
}

TEST_F(EngineRuntimeTest, ChildStopTakesTheEngineOutAndTheMonitorStaysSilent) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    t_.state.active_runtime.set(ActiveRuntime{"id-1", "profile-1", engine_path(), "c.json", 1, 20808, false});
    auto r = t_.run(vpn_process::stop_vpn_runtime_inner(t_.app));
    ASSERT_TRUE(r) << to_debug_string(r.error());
    EXPECT_EQ((*r)["state"], "disconnected");
    EXPECT_FALSE(process_alive(*pid));
    EXPECT_FALSE(t_.state.active_runtime.get().value());
    EXPECT_EQ(t_.state.runtime_generation.load(), 2u);
    // The monitor's next tick ends it: it must not have turned the stop into an error.
    ASSERT_TRUE(monitor_ended(*pid));
    EXPECT_EQ(status()->status, "disconnected");
    EXPECT_FALSE(status()->detail);
    // A second child stop finds nothing.
    EXPECT_TRUE(t_.run(vpn_process::force_stop_local_runtime(t_.app)));
}

TEST_F(EngineRuntimeTest, ExpectedExitDuringStopIsReportedAsDisconnected) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    t_.state.user_stop_requested = true;
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !t_.state.engine_child.get().value(); }, std::chrono::seconds(3)));
    ASSERT_TRUE(eventually([&] { return status()->status == "disconnected"; }, std::chrono::seconds(1)));
    EXPECT_FALSE(t_.state.user_stop_requested.load());
}

TEST_F(EngineRuntimeTest, SecondStartReplacesAndReapsTheOlderChild) {
    auto first = start(config());
    ASSERT_TRUE(first) << to_debug_string(first.error());
    // The older engine holds the ports; the new one uses others.
    mixed_port_ = free_tcp_port();
    control_port_ = free_tcp_port();
    auto second = start(config());
    ASSERT_TRUE(second) << to_debug_string(second.error());
    EXPECT_FALSE(process_alive(*first));
    EXPECT_TRUE(process_alive(*second));
    // The older child's monitor ends without reporting that child's exit.
    ASSERT_TRUE(monitor_ended(*first));
    EXPECT_EQ(status()->status, "connected");
}

TEST_F(EngineRuntimeTest, ForcedExitKillDoesNotWait) {
    auto pid = start(config());
    ASSERT_TRUE(pid);
    EXPECT_TRUE(vpn_process::force_kill_owned_local_runtime(t_.app));
    EXPECT_FALSE(vpn_process::force_kill_owned_local_runtime(t_.app));
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
        std::string a, b, state;
        stat >> a >> b >> state;
        return !stat || state == "Z";
    }));
}
