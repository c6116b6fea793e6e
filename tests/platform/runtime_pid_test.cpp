// The engine pid file and the processes it names: only this installation's
// engine, run by our user, is ever signalled.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "core/build_config.hpp"
#include "support/paths.hpp"
#include "vpn_process/engine_child.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "support/engine.hpp"
#include "support/ports.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace pl = ravu2::platform::linux;
namespace fs = std::filesystem;

namespace {

fs::path pid_path_of(App& app) { return *pl::runtime_pid_path(app); }

class PidFile : public ::testing::Test {
protected:
    fs::path pid_path() { return *pl::runtime_pid_path(t.app); }
    void put(const std::string& text) {
        fs::create_directories(pid_path().parent_path());
        write_file(pid_path(), text);
    }
    TestApp t;
};

// Shortened waits; restored afterwards.
class ShortWaits {
public:
    ShortWaits() {
        auto& w = pl::process_timings();
        w.stop_grace_ms = 400;
        w.force_kill_wait_ms = 3000;
        w.stale_term_checks = 4;
        w.stale_kill_checks = 30;
    }
    ~ShortWaits() { pl::process_timings() = saved_; }

private:
    pl::ProcessTimings saved_ = pl::process_timings();
};

class EngineProcesses : public PidFile {
protected:
    // Puts `source` where this installation keeps its engine and returns that path.
    fs::path install_as_engine(const fs::path& source) {
        auto path = *pl::data_engine_path(t.app, build_config_string("resourceVersion"));
        fs::create_directories(path.parent_path());
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path;
    }
    std::unique_ptr<Child> start_engine(const fs::path& exe) {
        const int port = free_tcp_port();
        nlohmann::json config = {
            {"log", {{"level", "warn"}}},
            {"inbounds", nlohmann::json::array({{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
            {"outbounds", nlohmann::json::array({{{"type", "direct"}}})},
        };
        write_file(t.home / "engine.json", config.dump());
        auto child = std::make_unique<Child>(std::vector<std::string>{exe.string(), "run", "-c", (t.home / "engine.json").string()});
        EXPECT_TRUE(wait_for_port(port)) << child->output();
        return child;
    }
    // A copy of `sleep` named sing-box, kept outside every engine path.
    std::unique_ptr<Child> start_decoy() {
        fs::create_directories(t.home / "elsewhere");
        fs::copy_file("/bin/sleep", t.home / "elsewhere" / "sing-box", fs::copy_options::overwrite_existing);
        auto child = std::make_unique<Child>(std::vector<std::string>{(t.home / "elsewhere" / "sing-box").string(), "600"});
        wait_until_exec(child->pid(), "sing-box");
        return child;
    }
    static void wait_until_exec(pid_t pid, const std::string& comm) {
        for (int i = 0; i < 200; ++i) {
            auto text = read_file("/proc/" + std::to_string(pid) + "/comm");
            if (text.rfind(comm, 0) == 0) return;
            usleep(10000);
        }
    }
    Status stop() { return t.runtime.block_on(pl::stop_runtime_only(t.app)); }
};

}  // namespace

TEST_F(PidFile, ReadsTrimmedPidsAndDeletesAnythingElse) {
    EXPECT_EQ(*pl::read_runtime_pid(t.app), std::nullopt);  // no file
    EXPECT_TRUE(pl::clear_runtime_pid(t.app));
    ASSERT_TRUE(pl::remember_runtime_pid(t.app, 4321));  // creates the missing runtime folder
    EXPECT_EQ(read_file(pid_path()), "4321");

    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {" 1234\n", 1234}, {"+1234", 1234}, {"0", 0}, {"000000000001234", 1234},
        {"abc", std::nullopt}, {"-5", std::nullopt}, {"4294967296", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        put(text);
        auto r = pl::read_runtime_pid(t.app);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(*r, want) << text;
        EXPECT_EQ(fs::exists(pid_path()), want.has_value()) << text;
    }
    put("\xff\xfe");
    auto bad = pl::read_runtime_pid(t.app);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "LINUX_RUNTIME_PID_READ_FAILED");
    EXPECT_EQ(bad.error().message, "Failed to read Linux runtime pid file");
}

TEST(ProcessLiveness, PermissionDeniedCountsAsAliveAndNonPidsNeverDo) {
    EXPECT_FALSE(pl::pid_alive(0));
    EXPECT_FALSE(pl::pid_alive(1));  // never treated as a process we could signal
    EXPECT_FALSE(pl::pid_alive(static_cast<std::uint32_t>(-1)));
    EXPECT_TRUE(pl::pid_alive(static_cast<std::uint32_t>(::getpid())));
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another user's identity";
    // Signal 0 from another user fails with EPERM, which means alive.
    pid_t parent = ::getpid();
    pid_t probe = ::fork();
    if (probe == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // As nobody, our root-owned parent can only answer EPERM.
        ::_exit(pl::pid_alive(static_cast<std::uint32_t>(parent)) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(EngineProcesses, OurEngineIsRecognisedAndStoppedWithTerm) {
    auto exe = install_as_engine(engine_path());
    auto engine = start_engine(exe);
    const auto pid = static_cast<std::uint32_t>(engine->pid());
    EXPECT_TRUE(pl::is_own_engine_process(t.app, pid));
    ASSERT_TRUE(pl::remember_runtime_pid(t.app, pid));
    pl::LinuxRuntime runtime;
    EXPECT_TRUE(runtime.is_running(t.app));

    EXPECT_TRUE(stop());
    EXPECT_FALSE(pl::pid_alive(pid));
    EXPECT_FALSE(fs::exists(pid_path()));
    EXPECT_FALSE(runtime.is_running(t.app));
    EXPECT_TRUE(stop());  // nothing recorded: still fine

    // A leftover found stopped at start-up (job control, a debugger) is let go
    // on, so it acts on the TERM and ends through its own shutdown.
    auto stopped = start_engine(exe);
    ::kill(stopped->pid(), SIGSTOP);
    put(std::to_string(stopped->pid()));
    pl::kill_stale_singbox_processes(t.app);
    EXPECT_FALSE(fs::exists(pid_path()));
    const int status = stopped->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(EngineProcesses, AnEngineIgnoringTermIsKilledAfterTheWait) {
    ShortWaits waits;
    // A shell at the engine path that ignores SIGTERM.
    auto exe = install_as_engine("/bin/bash");
    Child stubborn({exe.string(), "-c", "trap '' TERM; while :; do sleep 0.05; done"});
    wait_until_exec(stubborn.pid(), "sing-box");
    const auto pid = static_cast<std::uint32_t>(stubborn.pid());
    ASSERT_TRUE(pl::is_own_engine_process(t.app, pid));
    ASSERT_TRUE(pl::remember_runtime_pid(t.app, pid));
    EXPECT_TRUE(stop());
    EXPECT_FALSE(pl::pid_alive(pid));
    EXPECT_FALSE(fs::exists(pid_path()));

    // The start-up clean-up does the same with its own checks, and ends only
    // after a child of the engine, whose write lands once the engine is gone.
    const auto late_write = t.home / "late-write";
    Child stale({exe.string(), "-c",
                 "trap '' TERM; (while s=$(cut -d' ' -f3 /proc/$$/stat 2>/dev/null) && [ -n \"$s\" ] && [ \"$s\" != Z ]; do "
                 "sleep 0.05; done; sleep 0.3; echo done > '" + late_write.string() +
                     "') & while :; do sleep 0.05; done"});
    const auto children = "/proc/" + std::to_string(stale.pid()) + "/task/" + std::to_string(stale.pid()) + "/children";
    for (int i = 0; i < 500 && read_file(children).empty(); ++i) usleep(10000);  // its trap is set by then
    put(std::to_string(stale.pid()));
    pl::kill_stale_singbox_processes(t.app);
    EXPECT_FALSE(pl::pid_alive(static_cast<std::uint32_t>(stale.pid())));
    EXPECT_FALSE(fs::exists(pid_path()));
    EXPECT_TRUE(fs::exists(late_write));
}

TEST_F(EngineProcesses, ProcessesThatAreNotOurEngineAreNeverSignalled) {
    auto decoy = start_decoy();
    auto foreign = start_engine(engine_path());  // a real sing-box, but not this installation's
    pl::LinuxRuntime runtime;
    for (Child* other : {decoy.get(), foreign.get()}) {
        const auto pid = static_cast<std::uint32_t>(other->pid());
        EXPECT_FALSE(pl::is_own_engine_process(t.app, pid));

        ASSERT_TRUE(pl::remember_runtime_pid(t.app, pid));
        EXPECT_FALSE(runtime.is_running(t.app));
        EXPECT_TRUE(stop());
        EXPECT_FALSE(fs::exists(pid_path()));

        put(std::to_string(pid));
        pl::kill_stale_singbox_processes(t.app);
        EXPECT_FALSE(fs::exists(pid_path()));
        EXPECT_TRUE(other->running());
    }
}

TEST_F(EngineProcesses, StalePidFileContentsThatNameNoEngineKillNothing) {
    auto decoy = start_decoy();
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);

    struct Case {
        std::string content;
        bool file_stays;
    };
    const Case cases[] = {
        {"-1", false}, {"0", false}, {"1", false}, {std::to_string(dead), false},
        {"garbage", true}, {"4294967296", true}, {"", true},
    };
    for (const auto& c : cases) {
        put(c.content);
        pl::kill_stale_singbox_processes(t.app);
        EXPECT_EQ(fs::exists(pid_path()), c.file_stays) << c.content;
        EXPECT_TRUE(decoy->running()) << c.content;
    }
    for (const char* content : {"-1", "0", "1"}) {
        put(content);
        EXPECT_TRUE(stop()) << content;
        EXPECT_FALSE(fs::exists(pid_path())) << content;
        EXPECT_TRUE(decoy->running()) << content;
    }
}

// The root-owned engine copy carries file capabilities, which makes its process
// non-dumpable: another process of the same user cannot read /proc/<pid>/exe.
// Such a leftover engine must still be recognised from what was recorded when it
// was spawned, and only that very process. Root prepares a capability-bearing copy
// of a harmless program at the privileged engine path; the checks run as nobody.
TEST(PrivilegedEngine, ANonDumpableLeftoverIsRecognisedByItsRecordedIdentity) {
    const char* root_env = std::getenv("RAVU2_PRIVILEGED_ROOT");
    if (!root_env) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file capabilities";
        TempDir shared("ravu2-privileged");
        fs::permissions(shared.path(), fs::perms::all);
        const fs::path root = shared / "root";
        const fs::path copy = pl::privileged_engine_path(build_config_string("resourceVersion"), 65534);
        const fs::path placed = root / copy.lexically_relative(pl::system_root());
        fs::create_directories(placed.parent_path());
        for (fs::path d = placed.parent_path(); d != shared.path(); d = d.parent_path())
            fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        fs::copy_file("/bin/sleep", placed);
        fs::permissions(placed, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        auto cap = run({"setcap", "cap_net_bind_service+ep", placed.string()});
        ASSERT_EQ(cap.exit_code, 0) << cap.err;
        const auto self = shared / "test_platform";
        fs::copy_file("/proc/self/exe", self);
        fs::permissions(self, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                      "RAVU2_PRIVILEGED_ROOT=" + root.string(), "TMPDIR=" + shared.path().string(), self.string(),
                      "--gtest_filter=PrivilegedEngine.*"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return;
    }
    pl::set_system_root(root_env);
    TestApp t;
    const fs::path exe = pl::privileged_engine_path(build_config_string("resourceVersion"));
    auto spawned = spawn_engine_child(exe, {"600"});
    ASSERT_TRUE(spawned) << spawned.error();
    auto child = *spawned;
    const auto pid = child->pid();
    std::error_code ec;
    (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    ASSERT_TRUE(ec) << "the capability-bearing copy should not be dumpable";

    ASSERT_TRUE(pl::remember_runtime_pid(t.app, pid));
    EXPECT_TRUE(pl::is_own_engine_process(t.app, pid));
    pl::LinuxRuntime runtime;
    EXPECT_TRUE(runtime.is_running(t.app));

    // A record that names another start time (the pid reused by a later process) is not ours.
    const fs::path identity = pid_path_of(t.app).parent_path() / "linux-sing-box.identity";
    const std::string recorded = read_file(identity);
    auto altered = nlohmann::json::parse(recorded);
    altered["startTicks"] = altered["startTicks"].get<std::uint64_t>() + 1;
    write_file(identity, altered.dump());
    EXPECT_FALSE(pl::is_own_engine_process(t.app, pid));
    write_file(identity, recorded);

    // The start-up clean-up ends it and forgets both files.
    pl::kill_stale_singbox_processes(t.app);
    EXPECT_TRUE(child->wait().has_value());
    EXPECT_FALSE(fs::exists(pid_path_of(t.app)));
    EXPECT_FALSE(fs::exists(identity));
    child->release();
}
