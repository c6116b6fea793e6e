// The engine child with the real engine: start, early exit, readiness
// failure, the exit monitor and the stops.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>

#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"
#include "runtime/selectors.hpp"
#include "runtime/vpn_status.hpp"
#include "store/login_store.hpp"

#include "engine_fixture.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"

using namespace ravu2;
using namespace ravu2::test;

TEST_F(EngineRuntimeTest, StartRecordsTheChildAndAKillIsReportedAsError) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    EXPECT_TRUE(process_alive(*pid));
    EXPECT_EQ(status()->status, VpnStatus::Connected);
    EXPECT_TRUE(t_.state.vpn.runtime_connected());
    EXPECT_TRUE(vpn_process::is_local_runtime_process_running(t_.state));
    EXPECT_TRUE(wait_for_port(mixed_port_, std::chrono::seconds(5)));
    // The pid file names the engine from the spawn on.
    EXPECT_EQ(pid_file(), *pid);

    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
    // The exit monitor reports the error, then forgets the child and clears the pid file.
    ASSERT_TRUE(eventually([&] { return status()->status == VpnStatus::Error && !pid_file(); }, std::chrono::seconds(10)))
        << status()->status;
    EXPECT_EQ(status()->detail, "sing-box exited with code=None");
    // The pages word it by the code, with the signal as data.
    ASSERT_TRUE(status()->cause);
    EXPECT_EQ(status()->cause->code, "SINGBOX_PROCESS_EXITED");
    EXPECT_EQ(status()->cause->details, json({{"exitCode", nullptr}, {"signal", SIGKILL}}));
    EXPECT_FALSE(t_.state.vpn.runtime_connected());
    EXPECT_EQ(t_.state.crash_count.load(), 1u) << "an engine that dies is a crash";
    EXPECT_FALSE(t_.state.engine_child.get().value());
}

TEST_F(EngineRuntimeTest, EngineThatExitsAtOnceFailsTheStart) {
    auto pid = start(config(false));
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().code, "VPN_START_FAILED");
    EXPECT_EQ(pid.error().message, "sing-box exited immediately after start");
    EXPECT_EQ(pid.error().details, json({{"status", 1}}));
    EXPECT_FALSE(t_.state.engine_child.get().value());
    EXPECT_FALSE(pid_file()) << "the pid file is cleared again";
}

TEST_F(EngineRuntimeTest, EngineLinesKeepTheirOwnLevelAndLoseTheirColours) {
    // The engine colours its level words; a refused configuration ends it with a FATAL line.
    ASSERT_FALSE(start(config(false)));
    ASSERT_TRUE(logs_.wait_for("FATAL[")) << "the engine's reason never reached the log";
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    ASSERT_TRUE(logs_.wait_for("sing-box started"));
    struct Expect {
        std::string words;
        std::string level;
    };
    for (const auto& [words, level] : {Expect{"FATAL[", "error "}, Expect{"sing-box started", "info "}}) {
        const auto found = logs_.lines_containing(words);
        ASSERT_FALSE(found.empty()) << words;
        EXPECT_TRUE(found.front().starts_with(level)) << found.front();
    }
    for (const auto& line : logs_.lines_containing("[sing-box][pid="))
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

// The survival check after the spawn by its own effect: an engine that dies
// within the window is reported by that check, with the engine's own exit
// status, before anything waits for the control API. The stand-in engine reads
// its configuration and exits at once.
TEST_F(EngineRuntimeTest, EngineThatDiesWithinTheSurvivalWindowIsReportedBeforeAnyReadinessWait) {
    const auto stand_in = t_.home.path() / "dying-engine";
    write_file(stand_in, "#!/bin/sh\ncat >/dev/null\nexit 7\n");
    std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
    std::atomic<int> polls{0};
    TestHttpServer control(false);
    control.server().set_pre_routing_handler([&polls](const httplib::Request&, httplib::Response& res) {
        ++polls;
        res.status = 503;
        return httplib::Server::HandlerResponse::Handled;
    });
    control.start();
    ScopedEnv endpoint("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(control.port()));

    auto r = t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", stand_in,
                                                     t_.home.path() / "config.json", config()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app_error("VPN_START_FAILED", "sing-box exited immediately after start", json{{"status", 7}}))
        << to_debug_string(r.error());
    EXPECT_EQ(polls.load(), 0) << "the control API was asked whether the engine was ready";
    EXPECT_FALSE(pid_file()) << "the pid file is cleared again";
    EXPECT_FALSE(t_.state.engine_child.get().value());
    EXPECT_NE(status()->status, VpnStatus::Connected);
}

// A stand-in engine that reads its configuration, then waits on a pipe in `dir` and exits with
// the code written there. Returns the program and the pipe.
namespace {

std::pair<std::filesystem::path, std::filesystem::path> waiting_engine(const std::filesystem::path& dir) {
    const auto release = dir / "release";
    if (::mkfifo(release.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    const auto program = dir / "waiting-engine";
    write_file(program, "#!/bin/sh\ncat >/dev/null\nread code < '" + release.string() + "'\nexit \"$code\"\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return {program, release};
}

}  // namespace

// An engine that ends by itself after a good start: a failure leaves a status error that carries
// a code and how the engine ended as data, while the detail keeps the core's text; a clean exit
// is a plain disconnect. The stand-in engine answers nothing itself (a local server plays its
// control API), waits on a pipe and exits with the code it reads there.
TEST_F(EngineRuntimeTest, AnEngineThatEndsByItselfIsReportedByHowItEnded) {
    TestHttpServer control(false);
    control.server().set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"version":"stand-in"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    control.start();
    ScopedEnv endpoint("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(control.port()));
    const auto [stand_in, release] = waiting_engine(t_.home.path());
    auto exit_with = [&](const char* code) { return [&release, code](pid_t) { std::ofstream(release) << code << "\n"; }; };

    struct Case {
        const char* how;
        std::function<void(pid_t)> end;
        json status;  // the status record's state, detail, errorCode and errorDetails
    };
    const std::vector<Case> cases = {
        {"exit code", exit_with("3"),
         {{"state", "error"}, {"detail", "sing-box exited with code=Some(3)"}, {"errorCode", "SINGBOX_PROCESS_EXITED"},
          {"errorDetails", {{"exitCode", 3}, {"signal", nullptr}}}}},
        {"signal", [](pid_t pid) { ::kill(pid, SIGTERM); },
         {{"state", "error"}, {"detail", "sing-box exited with code=None"}, {"errorCode", "SINGBOX_PROCESS_EXITED"},
          {"errorDetails", {{"exitCode", nullptr}, {"signal", SIGTERM}}}}},
        {"clean exit", exit_with("0"),
         {{"state", "disconnected"}, {"detail", nullptr}, {"errorCode", nullptr}, {"errorDetails", nullptr}}},
    };
    for (const auto& c : cases) {
        auto pid = t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", stand_in,
                                                           t_.home.path() / "config.json", config()));
        ASSERT_TRUE(pid) << c.how << ": " << to_debug_string(pid.error());
        ASSERT_EQ(status()->status, VpnStatus::Connected) << c.how;
        c.end(static_cast<pid_t>(*pid));
        ASSERT_TRUE(eventually([&] { return !t_.state.engine_child.get().value() && status()->status != VpnStatus::Connected; },
                               std::chrono::seconds(10)))
            << c.how;
        const json record = runtime::current_vpn_status_value(t_.state);
        const json seen{{"state", record["state"]}, {"detail", record["detail"]},
                        {"errorCode", record.value("errorCode", json())}, {"errorDetails", record.value("errorDetails", json())}};
        EXPECT_EQ(seen, c.status) << c.how << ": " << record.dump();
    }
}

// The selector synchronisation after a start switches, and so closes the open connections, only
// when the engine stands elsewhere: a start whose engine already stands on the targets (its
// configuration's defaults) keeps the connections opened since "connected", also when its first
// answer is a refusal or comes too late (a busy engine), which is asked again instead of taken
// for "elsewhere". A local server plays the engine's control API and records what it is asked.
TEST_F(EngineRuntimeTest, TheSyncAfterAStartSwitchesOnlyWhenTheEngineStandsElsewhere) {
    ASSERT_TRUE(store::persist_login_state(
        t_.app, "user@example.test", "secret",
        json{{"packages", json::array({{{"sid", 1}, {"uuid", "package-credential"},
                                        {"node", json::array({{{"id", "a"}, {"name", "Node a"}, {"type", "socks"},
                                                               {"address", "127.0.0.1"}, {"client_port", 1080}}})}}})}}));
    std::mutex m;
    std::vector<std::string> asked;  // "METHOD path"
    json proxies = json::object();   // what GET /proxies answers under "proxies"
    enum class FirstRead { Answered, Refused, TooLate };
    FirstRead first_read = FirstRead::Answered;  // how the next GET /proxies goes; later ones are answered
    TestHttpServer control(false);
    control.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(m);
        asked.push_back(req.method + " " + req.path);
        if (req.method == "GET" && req.path == "/proxies" && first_read != FirstRead::Answered) {
            const auto how = std::exchange(first_read, FirstRead::Answered);
            lock.unlock();
            // Past the read's 1.5 s time-out.
            if (how == FirstRead::TooLate) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            res.status = 503;
            res.set_content("busy", "text/plain");
        } else if (req.method == "GET" && req.path == "/proxies") res.set_content(json{{"proxies", proxies}}.dump(), "application/json");
        else if (req.method == "PUT" || req.method == "DELETE") res.status = 204;
        else res.set_content(R"({"version":"stand-in"})", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    control.start();
    ScopedEnv endpoint("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "127.0.0.1:" + std::to_string(control.port()));
    const auto [stand_in, release] = waiting_engine(t_.home.path());

    // What one start's synchronisation asked, once it is over: it has begun once it has read the
    // selectors `reads` times or closes the connections, and holds the switch lock throughout.
    auto sync_of_a_start = [&](std::ptrdiff_t reads = 1) {
        {
            std::lock_guard lock(m);
            asked.clear();
        }
        auto pid = t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", stand_in,
                                                           t_.home.path() / "config.json", config()));
        EXPECT_TRUE(pid) << to_debug_string(pid.error());
        vpn_process::spawn_apply_selectors_after_start(t_.app, t_.state.http_client);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(m);
            return std::ranges::count(asked, "GET /proxies") >= reads || std::ranges::count(asked, "DELETE /connections") > 0;
        }, std::chrono::seconds(10)));
        (void)t_.run(t_.state.selector_switch_lock.acquire());
        std::ofstream(release) << "0\n";
        EXPECT_TRUE(eventually([&] { return !t_.state.engine_child.get().value(); }, std::chrono::seconds(10)));
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& a : asked)
            if (!a.starts_with("GET /version")) out.push_back(a);
        return out;
    };

    // Nothing on its target yet: every selector is switched, then the connections are closed.
    EXPECT_EQ(sync_of_a_start(), (std::vector<std::string>{"GET /proxies", "PUT /proxies/selectorMain", "PUT /proxies/selectorOther",
                                                            "PUT /proxies/selectorAD", "PUT /proxies/selectorPrivacy",
                                                            "DELETE /connections"}));

    // Every selector on its target: nothing is switched or closed.
    std::unique_lock lock(m);
    for (const auto& [selector, target] : runtime::resolve_runtime_selector_targets(
             *store::load_login_cache_raw(t_.app).value(), *runtime::load_control_settings(t_.app),
             *runtime::load_control_selection(t_.app), false))
        proxies[selector] = {{"type", "Selector"}, {"now", target}};
    lock.unlock();
    EXPECT_EQ(sync_of_a_start(), std::vector<std::string>{"GET /proxies"});
    for (const auto how : {FirstRead::Refused, FirstRead::TooLate}) {
        lock.lock();
        first_read = how;
        lock.unlock();
        EXPECT_EQ(sync_of_a_start(2), (std::vector<std::string>{"GET /proxies", "GET /proxies"}))
            << (how == FirstRead::Refused ? "refused" : "too late");
    }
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
    EXPECT_FALSE(pid_file()) << "no pid file was written";
}

TEST_F(EngineRuntimeTest, ReadinessFailureStopsAndReapsTheEngine) {
    // The engine runs, but readiness is checked on a port nothing listens on.
    auto& timings = runtime::engine_control_timings();
    timings.readiness_attempts = 3;
    timings.readiness_interval = std::chrono::milliseconds(50);
    const std::string cfg = config();
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(free_tcp_port())).c_str(), 1);
    auto r = t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", engine_path(),
                                                     t_.home.path() / "config.json", cfg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "SINGBOX_CONTROL_UNREACHABLE");
    // Reaped, not a zombie: this process has no child left to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(pid_file()) << "the pid file is cleared again";
    EXPECT_FALSE(t_.state.engine_child.get().value());
    EXPECT_NE(status()->status, VpnStatus::Connected);
}

TEST_F(EngineRuntimeTest, ChildStopTakesTheEngineOutAndTheMonitorStaysSilent) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    VpnControlTestAccess::set_runtime(t_.state, ActiveRuntime{"id-1", "profile-1", engine_path(), "c.json", 1, 20808, false});
    auto r = t_.run(vpn_process::stop_vpn_runtime_inner(t_.app));
    ASSERT_TRUE(r) << to_debug_string(r.error());
    EXPECT_EQ((*r)["state"], "disconnected");
    EXPECT_FALSE(process_alive(*pid));
    EXPECT_FALSE(t_.state.vpn.runtime().value());
    EXPECT_EQ(t_.state.runtime_generation.load(), 2u);
    // The monitor's next tick ends it: it must not have turned the stop into an error.
    ASSERT_TRUE(monitor_ended(*pid));
    EXPECT_EQ(status()->status, VpnStatus::Disconnected);
    EXPECT_FALSE(status()->detail);
    EXPECT_EQ(t_.state.crash_count.load(), 0u) << "a user stop is no crash";
    // A second child stop finds nothing.
    EXPECT_TRUE(t_.run(vpn_process::force_stop_local_runtime(t_.app)));
}

TEST_F(EngineRuntimeTest, ExpectedExitDuringStopIsReportedAsDisconnected) {
    auto pid = start(config());
    ASSERT_TRUE(pid) << to_debug_string(pid.error());
    t_.state.user_stop_requested = true;
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !t_.state.engine_child.get().value(); }, std::chrono::seconds(3)));
    ASSERT_TRUE(eventually([&] { return status()->status == VpnStatus::Disconnected; }, std::chrono::seconds(1)));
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
    EXPECT_EQ(status()->status, VpnStatus::Connected);
}

// The companions of an engine (the LAN address follower, the TUN watchdog, the
// health observer, the selector synchronisation) end when its process ends,
// whichever path ends it, and only then: a status that says the connection
// failed (a failed stop, the TUN watchdog's give-up) leaves them with the
// engine that still runs.
TEST_F(EngineRuntimeTest, CompanionsEndWithTheirEngineProcessAndOnlyThen) {
    struct Case {
        std::string path;
        std::function<void(std::uint32_t pid)> end;
        bool engine_ends;
    };
    const std::vector<Case> cases = {
        {"an error status",
         [&](std::uint32_t) { vpn_process::controller(t_.app).set_vpn_error(app_error("TUN_RECOVERY_FAILED", "gave up")); },
         false},
        {"a user stop",
         [&](std::uint32_t) {
             EXPECT_TRUE(t_.run(vpn_process::run_vpn_runtime_operation(t_.app, t_.state.http_client,
                                                                       vpn_process::VpnRuntimeOperation::Stop())));
         },
         true},
        {"a crash", [&](std::uint32_t pid) { EXPECT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0); }, true},
        {"the client's exit", [&](std::uint32_t) { EXPECT_TRUE(vpn_process::force_kill_owned_local_runtime(t_.app)); }, true},
        {"a start that replaces it",
         [&](std::uint32_t) {
             mixed_port_ = free_tcp_port();
             control_port_ = free_tcp_port();
             EXPECT_TRUE(start(config()));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        mixed_port_ = free_tcp_port();
        control_port_ = free_tcp_port();
        auto pid = start(config());
        ASSERT_TRUE(pid) << to_debug_string(pid.error());
        const auto lives = vpn_process::current_engine_lives(t_.app);
        EXPECT_TRUE(lives());
        c.end(*pid);
        if (c.engine_ends) {
            EXPECT_TRUE(eventually([&] { return !lives(); }));
        } else {
            EXPECT_TRUE(process_alive(*pid));
            EXPECT_TRUE(lives());
        }
        vpn_process::force_kill_owned_local_runtime(t_.app);
    }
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
