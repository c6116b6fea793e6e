/*
 * Follows a login autostart entry from creation to removal, comparing the reported state with the
 * desktop file on disk. The facility is first used directly with a given directory, then through
 * an Application, which offers one only outside smoke mode. Both write into a temporary home, so
 * the user's real autostart directory stays untouched.
 */
#include <gtest/gtest.h>

#include "application/application.hpp"
#include "app/autostart.hpp"
#include "support/recording_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2;
using namespace ravu2::test;

TEST(LoginAutostart, EntryFollowsEnableAndDisable) {
    TempDir home;
    // The path holds the characters that need escaping in an Exec line: "$" is expected as two
    // backslashes and "$", the backslash as four, and "%" as "%%".
    LoginAutostart facility("RAVU2", "/opt/my apps/ra$vu\\2%", home / ".config/autostart");
    EXPECT_EQ(facility.is_enabled(), false);
    ASSERT_TRUE(facility.enable());
    EXPECT_EQ(facility.is_enabled(), true);
    const std::string entry = read_file(home / ".config/autostart/RAVU2.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=RAVU2\n"), std::string::npos);
    // Started without arguments; the path is one quoted argument.
    EXPECT_NE(entry.find("\nExec=\"/opt/my apps/ra\\\\$vu\\\\\\\\2%%\"\n"), std::string::npos) << entry;
    ASSERT_TRUE(facility.enable()) << "enabling twice replaces the entry";
    ASSERT_TRUE(facility.disable());
    EXPECT_EQ(facility.is_enabled(), false);
    EXPECT_TRUE(facility.disable()) << "disabling a missing entry succeeds";

    // Without a directory there is nowhere to write, so enabling has to fail.
    LoginAutostart nowhere("RAVU2", "/x", std::nullopt);
    EXPECT_FALSE(nowhere.is_enabled());
    EXPECT_FALSE(nowhere.enable());
}

TEST(LoginAutostart, NotRegisteredInSmokeMode) {
    TempDir home;
    // Must be set before the applications are built, as the entry is expected under this
    // directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", (home / ".config").c_str());
    RecordingShell shell(home.path());
    NoTray tray;
    Application smoke(shell, tray, {.smoke_mode = true, .log_to_stderr = true});
    EXPECT_EQ(smoke.app().autostart(), nullptr);

    Application normal(shell, tray, {.smoke_mode = false, .log_to_stderr = true});
    const LoginAutostart* facility = normal.app().autostart();
    ASSERT_NE(facility, nullptr);
    EXPECT_EQ(facility->is_enabled(), false);
    ASSERT_TRUE(facility->enable());
    EXPECT_TRUE(std::filesystem::exists(home / ".config/autostart/RAVU2.desktop"));
    EXPECT_EQ(facility->is_enabled(), true);
    ASSERT_TRUE(facility->disable());
    EXPECT_EQ(facility->is_enabled(), false);
}
