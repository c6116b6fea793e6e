// The guard file around a system-proxy start: its format, the start-up restore,
// failed restores, and the real engine switching the desktop back on exit.
#include "support/paths.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "platform/linux/gnome_proxy.hpp"
#include "platform/startup_cleanup.hpp"
#include "platform/system_proxy_guard.hpp"
#include "support/gsettings.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "recording_gsettings.hpp"
#include "support/engine.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "core/text.hpp"

using namespace ravu2;
using namespace ravu2::platform;
using namespace ravu2::test;
namespace pl = ravu2::platform::linux;

namespace {

// The value is in the quoted form that gsettings reads and prints, so the same string serves for
// gs_set and for comparing with gs_get. A snapshot holds the URL without the inner quotes.
const char* kPac = "'http://pac.example/proxy.pac'";

// The proxy keys live in the dconf session and outlast a test, so they are reset both before and
// after each one. A default desktop (mode 'none') is the starting point the tests build on.
class Guard : public ::testing::Test {
protected:
    // A failed assertion here makes gtest skip the test body, so no test runs against a desktop
    // whose settings cannot be read.
    void SetUp() override {
        gs_reset_proxy();
        ASSERT_TRUE(pl::get_current_system_proxy_state()) << kNeedsDconf;
    }
    void TearDown() override { gs_reset_proxy(); }

    std::filesystem::path guard_path() { return *system_proxy_guard_path(t.app); }
    bool guard_exists() { return std::filesystem::exists(guard_path()); }
    // Reads the file again on each call, so a test sees what the last write left on disk. The file
    // must exist and hold a valid record, because the parse result is dereferenced unchecked.
    SystemProxyGuardData guard() { return *guard_from_text(read_file(guard_path())); }

    // The user's desktop before a start: automatic configuration from a PAC file.
    SystemProxySnapshot user_auto_settings() {
        gs_set(kProxySchema, "mode", "'auto'");
        gs_set(kProxySchema, "autoconfig-url", kPac);
        return *pl::get_current_system_proxy_state();
    }

    // What the start does around the engine: "preparing", the endpoint applied, "active".
    SystemProxySnapshot start_with_endpoint(const SystemProxySnapshot& previous, std::uint16_t port) {
        // The ports are passed as active, then requested; here they are equal. Runtime pid 0
        // stands for an engine not yet started, and the applied state is empty because no key has
        // changed yet. The earlier settings are thus on disk before the desktop is touched.
        EXPECT_TRUE(platform::write_system_proxy_guard(t.app, port, port, "127.0.0.1", 0, "/opt/engine/sing-box", 5, "preparing",
                                                          previous, std::nullopt));
        EXPECT_EQ(guard().stage, "preparing");
        // Mode is set last, so manual mode takes effect only once host and port are in place. The
        // autoconfig-url key is left alone and still holds the user's PAC address afterwards.
        gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
        gs_set(kHttpProxySchema, "port", std::to_string(port));
        gs_set(kProxySchema, "mode", "'manual'");
        // The applied state is read back from the desktop, not assembled from the values above, so
        // it also holds the keys this start did not change.
        auto applied = pl::get_current_system_proxy_state();
        EXPECT_TRUE(applied && pl::snapshot_has_expected_endpoint(*applied, "127.0.0.1:" + std::to_string(port)));
        // The second write replaces the "preparing" record. Pid 4242 is just a number for the
        // record; no engine is started by this helper.
        EXPECT_TRUE(platform::write_system_proxy_guard(t.app, port, port, "127.0.0.1", 4242, "/opt/engine/sing-box", 5, "active",
                                                          previous, applied));
        return *applied;
    }

    TestApp t;
};

}  // namespace

// The start changes mode from 'auto' to 'manual' but not the PAC URL, so the mode check proves
// that the restore wrote something and the URL check that it lost nothing.
TEST_F(Guard, StartUpRestoreBringsBackAutoModeAndThePacUrl) {
    auto previous = user_auto_settings();
    start_with_endpoint(previous, 20808);
    EXPECT_EQ(guard().stage, "active");

    run_startup_platform_cleanup(t.app);

    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'auto'");
    EXPECT_EQ(gs_get(kProxySchema, "autoconfig-url"), kPac);
    EXPECT_FALSE(guard_exists());
    // Nothing is left for a later restore to do.
    EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app));
}

TEST_F(Guard, ASettingChangedByTheUserAfterTheStartSurvivesAndTheGuardGoes) {
    auto previous = user_auto_settings();
    start_with_endpoint(previous, 20808);
    gs_set(kHttpProxySchema, "host", "'user.proxy.example'");

    EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app));
    EXPECT_EQ(gs_get(kHttpProxySchema, "host"), "'user.proxy.example'");
    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'manual'");
    EXPECT_FALSE(guard_exists());
}

TEST_F(Guard, AFailedRestoreIsRecordedAndBlocksTheNextStartUntilItSucceeds) {
    auto previous = user_auto_settings();
    start_with_endpoint(previous, 20808);
    // Only "set" calls fail; reads still reach the real tool, which is how the failed restore can
    // record what the desktop shows. The object is local, so PATH is put back before TearDown
    // resets the keys.
    RecordingGsettings stand_in;
    stand_in.fail_sets(true);

    auto r = platform::restore_system_proxy_from_guard(t.app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "SYSTEM_PROXY_GUARD_CLEAR_FAILED");
    EXPECT_EQ(r.error().message, "Failed to restore the system proxy recovery state");
    ASSERT_TRUE(guard_exists());
    auto recorded = guard();
    EXPECT_TRUE(recorded.restore_attempted);
    // What the desktop showed when the restore failed: the endpoint the start wrote.
    ASSERT_TRUE(recorded.failed_restore_proxy.has_value());
    EXPECT_EQ(recorded.failed_restore_proxy->mode, "manual");
    EXPECT_EQ(recorded.failed_restore_proxy->http_server, "127.0.0.1");
    EXPECT_EQ(recorded.failed_restore_proxy->http_port, std::optional<std::uint16_t>(20808));
    EXPECT_EQ(recorded.failed_restore_proxy->auto_config_url, "http://pac.example/proxy.pac");
    // A failed attempt is marked by restore_attempted and the failed state alone; the stage does
    // not change.
    EXPECT_EQ(recorded.stage, "active");

    // This check tries the restore itself before it lets a start go on. Writing is still switched
    // off, so it fails with the same code and keeps the record.
    auto blocked = platform::ensure_linux_system_proxy_guard_resolved_before_start(t.app);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, "SYSTEM_PROXY_GUARD_CLEAR_FAILED");
    EXPECT_TRUE(guard_exists());

    // Once writing works again the recorded state is restored and a start may go on.
    stand_in.fail_sets(false);
    EXPECT_TRUE(platform::ensure_linux_system_proxy_guard_resolved_before_start(t.app));
    EXPECT_FALSE(guard_exists());
    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'auto'");
}

// Differs from a plain user change in one point: an attempt is already on record, but without the
// state it left behind. A mismatch with the applied port (3128 against 20808) then no longer
// proves that the user made the change, so the record is kept.
TEST_F(Guard, AnAttemptWithUnknownStateIsKeptAndRefusedBeforeAStart) {
    auto previous = user_auto_settings();
    auto applied = start_with_endpoint(previous, 20808);
    auto g = guard();
    g.restore_attempted = true;
    g.failed_restore_proxy.reset();
    write_file(guard_path(), guard_to_text(g));
    gs_set(kHttpProxySchema, "port", "3128");  // no longer what was applied

    // Success here does not mean that the guard is gone. Code about to start an engine has to call
    // the ensure function, which turns the remaining file into an error.
    EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app));
    EXPECT_TRUE(guard_exists());
    auto r = platform::ensure_linux_system_proxy_guard_resolved_before_start(t.app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "An unresolved Linux system proxy recovery state is still present; refusing to overwrite it");
    EXPECT_EQ(r.error().details->at("path"), path_to_string(guard_path()));
}

TEST_F(Guard, WrittenTextIsCompactOrderedAndReadsBack) {
    ASSERT_TRUE(platform::write_system_proxy_guard(t.app, 20810, 20808, "0.0.0.0", 0, "/opt/e/sing-box", 7, "preparing",
                                                      std::nullopt, std::nullopt));
    const std::string text = read_file(guard_path());
    // Finding the text at position 0 means the file starts with it. The comparison ends just
    // before the value of started_at_ms, which differs from run to run.
    EXPECT_EQ(text.rfind("{\"version\":4,\"owner\":\"ravu2\",\"user_sid\":\"current-user\",\"stage\":\"preparing\",\"gui_pid\":" +
                             std::to_string(::getpid()) + ",\"runtime_pid\":0,\"runtime_binary_path\":\"/opt/e/sing-box\","
                                                          "\"runtime_started_at_ms\":7,\"requested_port\":20808,\"active_port\":20810,"
                                                          "\"listen_address\":\"0.0.0.0\",\"applied_proxy_server\":\"127.0.0.1:20810\","
                                                          "\"previous_proxy\":null,\"applied_proxy\":null,\"restore_attempted\":false,"
                                                          "\"failed_restore_proxy\":null,\"started_at_ms\":",
                         0),
              0u)
        << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(guard_path().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);

    // Leaves out gui_pid, runtime_binary_path, restore_attempted and the proxy snapshots. Such a
    // record must still load, with 0, an empty path, false and no value in their place.
    auto minimal = guard_from_text(
        "{\"version\":4,\"owner\":\"x\",\"user_sid\":\"u\",\"stage\":\"active\",\"runtime_pid\":1,\"requested_port\":1,"
        "\"active_port\":1,\"listen_address\":\"127.0.0.1\",\"applied_proxy_server\":\"127.0.0.1:1\",\"started_at_ms\":1}");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->gui_pid, 0u);
    EXPECT_EQ(minimal->runtime_binary_path, "");
    EXPECT_FALSE(minimal->restore_attempted);
    EXPECT_EQ(minimal->previous_proxy, std::nullopt);
    EXPECT_FALSE(guard_from_text("{\"version\":4,\"version\":4}").has_value());
    // Dropping the closing brace and appending a field gives an otherwise valid record a second
    // active_port, whose 70000 is also above the 16-bit limit of 65535. Reading it must fail.
    EXPECT_FALSE(guard_from_text(text.substr(0, text.size() - 1) + ",\"active_port\":70000}").has_value());
}

TEST_F(Guard, OtherFileContentsAreClearedAndOnlyALegacyPortRestores) {
    // The desktop shows the endpoint of an older client version.
    gs_set(kHttpProxySchema, "host", "'127.0.0.1'");
    gs_set(kHttpProxySchema, "port", "20808");
    gs_set(kProxySchema, "mode", "'manual'");
    struct Case {
        std::string content;
        bool restores;
    };
    // The restoring case has to come last: it switches mode to 'none', while each case before it
    // expects to find 'manual' still set. Its port matches the one on the desktop; the cases with
    // -1, 1.5 and a quoted "20808" show that only a whole, non-negative JSON number is taken as a
    // port.
    const Case cases[] = {
        {"not json", false},
        {"{\"unrelated\":1}", false},
        {"{\"version\":4,\"stage\":\"active\"}", false},
        {"{\"port\":-1}", false},
        {"{\"port\":1.5}", false},
        {"{\"port\":\"20808\"}", false},
        {"{\"port\":20808}", true},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directories(guard_path().parent_path());
        write_file(guard_path(), c.content);
        // Created anew for each case, so the counts below cover this restore alone.
        LogCapture logs;
        EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app)) << c.content;
        EXPECT_FALSE(guard_exists()) << c.content;
        EXPECT_EQ(gs_get(kProxySchema, "mode"), c.restores ? "'none'" : "'manual'") << c.content;
        // A file that is no guard record is removed with a warning naming why, not as a restore.
        EXPECT_EQ(logs.lines_containing("event=system-proxy.guard.cleared").size(), c.restores ? 1u : 0u) << c.content;
        const auto corrupt = logs.lines_containing("event=system-proxy.guard.corrupt reason=");
        EXPECT_EQ(corrupt.size(), c.restores ? 0u : 1u) << c.content;
        if (!corrupt.empty()) {
            EXPECT_EQ(corrupt[0].rfind("warn ", 0), 0u) << corrupt[0];
        }
    }
    // The old format holds no earlier settings to bring back, so the restore only turns the proxy
    // off and leaves the host value as it was.
    EXPECT_EQ(gs_get(kHttpProxySchema, "host"), "'127.0.0.1'");
}

TEST_F(Guard, NoFileIsSuccessAndAnUnreadableOneStays) {
    EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app));
    EXPECT_TRUE(platform::ensure_linux_system_proxy_guard_resolved_before_start(t.app));

    // A directory at the guard's path makes the read fail for root too, which removing read
    // permission from a file would not.
    std::filesystem::create_directories(guard_path());  // exists, but cannot be read as a file
    auto r = platform::restore_system_proxy_from_guard(t.app);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "SYSTEM_PROXY_GUARD_CLEAR_FAILED");
    EXPECT_TRUE(r.error().details->contains("reason"));
    // The ensure function passes the restore's error on unchanged, details included.
    EXPECT_EQ(platform::ensure_linux_system_proxy_guard_resolved_before_start(t.app).error(), r.error());
    EXPECT_TRUE(guard_exists());
}

// The engine's own system-proxy switch: it sets mode "manual" with its endpoint,
// and on exit puts the mode back to "none" while leaving its host and port values.
// The restore must still count that as the client's state and bring back "auto".
// The engine refuses to touch the desktop as root, so when the tests run as root
// this case runs itself again as an unprivileged user in its own dconf session.
TEST(EngineSystemProxy, ModeSwitchedOffByTheEngineOnExitStillRestoresTheEarlierMode) {
    // The variable marks the second run, which also has a non-root user id, so it goes on to the
    // real test below instead of starting itself again.
    if (::geteuid() == 0 && !std::getenv("RAVU2_PLATFORM_AS_USER")) {
        TempDir shared("ravu2-engine-user");
        // The other user needs write access here, since TMPDIR points its temporary files at this
        // folder.
        std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
        // Copies the user can reach wherever the build folder lives.
        const auto self = shared / "test_platform";
        const auto wrapper = shared / "with-dconf.sh";
        std::filesystem::copy_file("/proc/self/exe", self);
        std::filesystem::copy_file(std::string(::ravu2::test::source_dir()) + "/tests/support/with-dconf.sh", wrapper);
        // Leaves mode 0755: the other user can read and run both copies but not change them.
        for (const auto& p : {self, wrapper}) std::filesystem::permissions(p, std::filesystem::perms::all & ~std::filesystem::perms::others_write & ~std::filesystem::perms::group_write);
        auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "RAVU2_PLATFORM_AS_USER=1",
                      "TMPDIR=" + shared.path().string(), wrapper.string(), self.string(), "--gtest_filter=EngineSystemProxy.*"});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // The child's output is captured and otherwise shown only on failure, so the line
        // reporting the engine's final state is picked out and printed.
        if (auto at = r.out.find("engine left"); at != std::string::npos)
            std::cout << r.out.substr(at, r.out.find('\n', at) - at) << "\n";
        return;
    }
    gs_reset_proxy();
    gs_set(kProxySchema, "mode", "'auto'");
    gs_set(kProxySchema, "autoconfig-url", kPac);
    TestApp t;
    auto previous = pl::get_current_system_proxy_state();
    ASSERT_TRUE(previous.has_value());
    const int port = free_tcp_port();
    ASSERT_TRUE(platform::write_system_proxy_guard(t.app, port, port, "127.0.0.1", 0, engine_path(), 1, "preparing", previous,
                                                      std::nullopt));
    // With set_system_proxy the engine writes the desktop keys itself, so this test sets none of
    // them between the two guard writes.
    const nlohmann::json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds",
         nlohmann::json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port},
                                 {"set_system_proxy", true}}})},
        {"outbounds", nlohmann::json::array({{{"type", "direct"}, {"tag", "direct"}}})},
    };
    auto engine = std::make_unique<EngineInstance>(config);
    ASSERT_TRUE(wait_for_port(port)) << engine->output();
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    std::optional<SystemProxySnapshot> applied;
    // An open port does not mean that the desktop has been switched yet, so the settings are
    // polled every 100 ms for up to 20 seconds. The assertion after the loop tells a match from a
    // timeout.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < deadline;) {
        applied = pl::get_current_system_proxy_state();
        if (applied && pl::snapshot_has_expected_endpoint(*applied, endpoint)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(applied && pl::snapshot_has_expected_endpoint(*applied, endpoint)) << engine->output();
    ASSERT_TRUE(platform::write_system_proxy_guard(t.app, port, port, "127.0.0.1", static_cast<std::uint32_t>(engine->pid()),
                                                      engine_path(), 1, "active", previous, applied));

    // The engine must have ended before the settings are read, because it switches the mode back
    // during its own shutdown.
    engine->stop();
    engine.reset();
    auto after_exit = pl::get_current_system_proxy_state();
    ASSERT_TRUE(after_exit.has_value());
    std::cout << "engine left mode=" << after_exit->mode << " http=" << after_exit->http_server.value_or("") << ":"
              << after_exit->http_port.value_or(0) << " pac=" << after_exit->auto_config_url.value_or("") << "\n";
    EXPECT_EQ(after_exit->mode, "none");

    // The mode has gone from 'auto' through 'manual' to 'none' by now. The recorded applied state
    // still says "manual", so a restore that demanded an exact match would leave the proxy off.
    EXPECT_TRUE(platform::restore_system_proxy_from_guard(t.app));
    EXPECT_EQ(gs_get(kProxySchema, "mode"), "'auto'");
    EXPECT_EQ(gs_get(kProxySchema, "autoconfig-url"), kPac);
    EXPECT_FALSE(std::filesystem::exists(*system_proxy_guard_path(t.app)));
    gs_reset_proxy();
}
