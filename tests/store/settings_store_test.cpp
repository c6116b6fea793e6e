/*
 * Exercises loading and saving of settings and of the user's selection against a real store file
 * in the TestApp data folder. The fixture seeds that file as plain JSON, the call under test loads
 * or saves, and stored() opens the sealed result for checking. The settings and the selection are
 * JSON text held as strings inside the outer JSON, so reaching a field such as mixedPort takes a
 * second parse. A marker member beside the settings decides whether the one-time port move still
 * has to run, and an autostart facility set on the app takes precedence over the stored launch
 * flag.
 */
#include <gtest/gtest.h>


#include "app/autostart.hpp"
#include "crypto/crypto.hpp"
#include "store/settings_store.hpp"
#include "store/store.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "store/store_key.hpp"

using namespace ravu2;
using namespace ravu2::store;
using ravu2::test::LogCapture;
using ravu2::test::read_file;
using ravu2::test::TestApp;
using ravu2::test::write_file;
namespace fs = std::filesystem;

namespace {

struct SettingsStore : ::testing::Test {
    TestApp t;
    fs::path secure() { return t.data() / "secure-store.json"; }
    // Needs text that store::open accepts, since the result is dereferenced directly; the tests
    // call it only once a load or save has rewritten the file.
    json stored() { return json::parse(*store::open(t.app, read_file(secure()))); }
    // Replaces the whole file, so a member not passed in, the migration marker included, is absent
    // afterwards.
    void store_plain(const json& members) { write_file(secure(), members.dump()); }
};

}  // namespace

TEST_F(SettingsStore, FreshInstallationWritesDefaultsAndMarkerOnce) {
    LogCapture log;
    auto s = load_settings(t.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, settings::default_settings());
    auto doc = stored();
    EXPECT_EQ(doc["settings.mixedPort20808Migrated"], "true");
    EXPECT_EQ(json::parse(doc["user.settings"].get<std::string>())["mixedPort"], 20808);
    EXPECT_EQ(log.count("[settings] event=mixed-port.migrated targetPort=20808"), 1u);
    // Second load: nothing written, nothing logged.
    auto before = read_file(secure());
    LogCapture again;
    ASSERT_TRUE(load_settings(t.app));
    // Compares the raw file text, not the decoded members, so a changed envelope around equal
    // settings would show as well.
    EXPECT_EQ(read_file(secure()), before);
    EXPECT_EQ(again.count("mixed-port.migrated"), 0u);
}

// A file without the marker goes through the move once. 2080 becomes 20808, while 1080 stays 1080
// but is still logged, with targetPort=1080, and written back.
TEST_F(SettingsStore, PortMoveRunsOnceAndOnlyFor2080) {
    struct Case {
        int stored;
        int loaded;
    };
    for (auto c : {Case{2080, 20808}, Case{1080, 1080}}) {
        // Each case starts from an empty data folder, so nothing from the case before it, such as
        // its .store.key, carries over.
        fs::remove_all(t.data());
        store_plain({{"user.settings", json{{"mixedPort", c.stored}}.dump()}});
        LogCapture log;
        auto s = load_settings(t.app);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->mixed_port, c.loaded);
        EXPECT_EQ(log.count("event=mixed-port.migrated targetPort=" + std::to_string(c.loaded)), 1u);
        EXPECT_EQ(json::parse(stored()["user.settings"].get<std::string>())["mixedPort"], c.loaded);
    }
    // After the move, 2080 chosen again is kept.
    auto s = *load_settings(t.app);
    // The store now holds the 1080 case with its move done, so this 2080 counts as the user's own
    // choice and must not turn into 20808 on the next load.
    s.mixed_port = 2080;
    ASSERT_TRUE(save_settings(t.app, s));
    EXPECT_EQ(load_settings(t.app)->mixed_port, 2080);
}

// The marker alone, without user.settings, is not an error: the load answers the defaults and also
// writes them to the file.
TEST_F(SettingsStore, MissingSettingsAfterTheMoveAreRewrittenAsDefaults) {
    store_plain({{"settings.mixedPort20808Migrated", "true"}});
    auto s = load_settings(t.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, settings::default_settings());
    EXPECT_TRUE(stored().contains("user.settings"));
}

TEST_F(SettingsStore, NormalisedButNotRewrittenWhenMarkerPresent) {
    store_plain({{"settings.mixedPort20808Migrated", "true"}, {"user.settings", R"({"proxyMode":"system_proxy"})"}});
    auto s = load_settings(t.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->proxy_mode, "system-proxy");
    // Reads the file without store::open because it must still be the plain text seeded above; the
    // underscore spelling is corrected only in the loaded value.
    EXPECT_EQ(json::parse(read_file(secure()))["user.settings"], R"({"proxyMode":"system_proxy"})") << "still plain";
}

// The bad text is a valid string in the outer JSON and fails only at the inner parse. The second
// pass shows that a failed load does not replace it with defaults, which would lose what the user
// had.
TEST_F(SettingsStore, SettingsTextThatIsNotJsonFailsEveryLoad) {
    store_plain({{"settings.mixedPort20808Migrated", "true"}, {"user.settings", "{oops"}});
    for (int i = 0; i < 2; ++i) {
        auto s = load_settings(t.app);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, "APP_STORE_INVALID_JSON");
        EXPECT_EQ(s.error().message, "Settings JSON is invalid");
        EXPECT_EQ((*s.error().details)["key"], "user.settings");
    }
}

TEST_F(SettingsStore, SavedSettingsUseSortedKeys) {
    ASSERT_TRUE(save_settings(t.app, settings::default_settings()));
    auto text = stored()["user.settings"].get<std::string>();
    // rfind with position 0 tests for a prefix. In sorted order adBlockPrimaryEnabled comes before
    // allowLan, because 'd' sorts before 'l'.
    EXPECT_EQ(text.rfind("{\"adBlockPrimaryEnabled\":false,\"allowLan\":false,", 0), 0u) << text;
}

// The stages below build on each other: the stored flag stays true throughout, while the facility
// and what lies at its folder path change. Reordering them changes what each one proves.
TEST_F(SettingsStore, AutostartFacilityDecidesLaunchOnStartup) {
    // Without a facility: the stored value, and a sync fails with the reason.
    auto s = *load_settings(t.app);
    s.launch_on_startup = true;
    ASSERT_TRUE(save_settings(t.app, s));
    EXPECT_TRUE(load_effective_settings(t.app)->launch_on_startup);
    auto r = sync_launch_on_startup(t.app, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "AUTOSTART_STATUS_FAILED");
    EXPECT_EQ((*r.error().details)["reason"], "Autostart manager is not available");

    // A real autostart folder inside the test's home.
    fs::path dir = t.home.path() / "autostart";
    auto facility = std::make_shared<LoginAutostart>("RAVU2", "/usr/bin/ravu2", dir);
    t.app.set_autostart(facility);
    EXPECT_FALSE(load_effective_settings(t.app)->launch_on_startup) << "the facility, not the stored value";
    ASSERT_TRUE(sync_launch_on_startup(t.app, true));
    const fs::path entry = *facility->entry_path();
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_TRUE(load_effective_settings(t.app)->launch_on_startup);
    // Already enabled: the entry is not written again.
    const auto written = fs::last_write_time(entry);
    ASSERT_TRUE(sync_launch_on_startup(t.app, true));
    EXPECT_EQ(fs::last_write_time(entry), written);

    // An entry that cannot be removed (a folder in its place).
    fs::remove(entry);
    // The inner folder matters: a plain remove can delete an empty folder, but not one that has
    // something in it.
    fs::create_directories(entry / "x");
    r = sync_launch_on_startup(t.app, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "AUTOSTART_DISABLE_FAILED");
    EXPECT_EQ(r.error().message, "Failed to disable launch on startup");
    // Clears the folder so that a regular file can take its path in the next stage.
    fs::remove_all(dir);

    // A folder that cannot be created: enabling fails.
    write_file(dir, "not a folder");
    r = sync_launch_on_startup(t.app, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "AUTOSTART_ENABLE_FAILED");

    // A facility that cannot name its folder: reading the status fails.
    t.app.set_autostart(std::make_shared<LoginAutostart>("RAVU2", "/usr/bin/ravu2", std::nullopt));
    // Stored settings still say true, yet the load fails. The stored value is the answer only when
    // no facility is set, not when a facility reports an error.
    auto e = load_effective_settings(t.app);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "AUTOSTART_STATUS_FAILED");
    EXPECT_EQ(e.error().message, "Failed to read launch on startup status");
}

TEST_F(SettingsStore, SelectionRoundTripAndInvalidText) {
    // With no store file yet, the selection loads as a default-constructed value, not as an error.
    EXPECT_EQ(*load_selection(t.app), UserSelection{});
    UserSelection sel{"mode.global", "node-1", 42};
    ASSERT_TRUE(save_selection(t.app, sel));
    EXPECT_EQ(*load_selection(t.app), sel);
    EXPECT_EQ(stored()["user.selection"], R"({"modeKey":"mode.global","nodeId":"node-1","productSid":42})");
    store_plain({{"user.selection", "{x"}});
    auto r = load_selection(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "APP_STORE_INVALID_JSON");
    EXPECT_EQ((*r.error().details)["key"], "user.selection");
}
