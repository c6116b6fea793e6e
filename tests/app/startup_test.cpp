/*
 * Checks the startup smoke mode, which an environment variable turns on and which reports progress
 * through a small JSON marker file. The first tests set the variables in this process and call the
 * functions directly. The others start the desktop program in an isolated environment and expect
 * it to end by itself with code 0, with no marker path given and with one that cannot be written.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "application/startup.hpp"
#include "support/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;

TEST(StartupSmoke, ModeAndMarkerFollowTheEnvironment) {
    TempDir dir;
    // Nothing here creates a/b, so the writer has to make the missing parent directories.
    const auto marker = dir / "a/b/m.json";
    ScopedEnv path("MIRQ_STARTUP_SMOKE_MARKER", marker.c_str());
    {
        ScopedEnv blank("MIRQ_STARTUP_SMOKE_TEST", "   ");
        EXPECT_FALSE(smoke_mode_from_env());
        write_startup_smoke_marker("run-start", false);
        EXPECT_FALSE(std::filesystem::exists(marker)) << "blank means normal mode: no marker";
    }
    ScopedEnv on("MIRQ_STARTUP_SMOKE_TEST", " 1 ");
    EXPECT_TRUE(smoke_mode_from_env());
    write_startup_smoke_marker("run-start", false);
    EXPECT_EQ(read_file(marker),
              R"({"arch":"x86_64","phase":"run-start","platform":"linux","ready":false,"version":"2.1.8"})");
    // The second write replaces the first; appended text would fail the comparison.
    write_startup_smoke_marker("setup-complete", true);
    EXPECT_EQ(read_file(marker),
              R"({"arch":"x86_64","phase":"setup-complete","platform":"linux","ready":true,"version":"2.1.8"})");
}

TEST(StartupSmoke, MarkerPathPaddedWithBlanksIsTrimmed) {
    TempDir dir;
    const std::string padded = "  " + (dir / "m.json").string() + "  ";
    // The value need not be 1: other text that is not blank also turns the mode on.
    ScopedEnv on("MIRQ_STARTUP_SMOKE_TEST", "yes");
    ScopedEnv path("MIRQ_STARTUP_SMOKE_MARKER", padded.c_str());
    write_startup_smoke_marker("setup-start", false);
    EXPECT_TRUE(std::filesystem::exists(dir / "m.json"));
}

TEST(StartupSmoke, DesktopProgramWithoutMarkerStillEndsByItself) {
    TempDir home;
    RunOptions opts;
    opts.env = isolated_env(home.path());
    opts.env["MIRQ_STARTUP_SMOKE_TEST"] = "1";
    // Removed explicitly, so that a value set for the test run itself cannot reach the child.
    opts.unset_env = {"MIRQ_STARTUP_SMOKE_MARKER"};
    opts.timeout = std::chrono::seconds(90);
    auto r = run(gui_command(), opts);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[startup-smoke] Application setup completed"), std::string::npos) << r.out;
    // No autostart entry is touched in smoke mode.
    EXPECT_FALSE(std::filesystem::exists(home / ".config/autostart"));
}

TEST(StartupSmoke, FailedMarkerWriteIsOneLineOnStandardError) {
    TempDir home;
    // A directory at the marker path makes the write fail whatever rights the user has, which
    // permission bits would not do for root.
    std::filesystem::create_directories(home / "marker-is-a-dir");
    RunOptions opts;
    opts.env = isolated_env(home.path());
    opts.env["MIRQ_STARTUP_SMOKE_TEST"] = "1";
    opts.env["MIRQ_STARTUP_SMOKE_MARKER"] = (home / "marker-is-a-dir").string();
    opts.timeout = std::chrono::seconds(90);
    auto r = run(gui_command(), opts);
    ASSERT_FALSE(r.timed_out);
    // A marker that cannot be written is reported but does not change the exit code.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string line = "[startup-smoke] failed to write " + (home / "marker-is-a-dir").string() + ": ";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
}
