// Creating and redrawing the tray icon, and finding its images.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "recording_tray.hpp"
#include "support/vpn_control_access.hpp"
#include "store/settings_store.hpp"
#include "support/paths.hpp"
#include "support/test_app.hpp"
#include "tray/tray_icons.hpp"
#include "tray/tray_lifecycle.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

void copy_icons_to(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& e : fs::directory_iterator(fs::path(::ravu2::test::source_dir()) / "resources/tray"))
        fs::copy_file(e.path(), folder / e.path().filename(), fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(TrayLifecycle, CreateThenRefreshFollowsTheState) {
    TrayTestApp t;
    auto refresh_before = tray::refresh_tray(t.app);
    ASSERT_FALSE(refresh_before);
    EXPECT_EQ(refresh_before.error().code, "TRAY_NOT_INITIALIZED");

    ASSERT_TRUE(tray::initialize_tray(t.app));
    auto created = t.icon();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->menu.entries.size(), 11u);
    EXPECT_EQ(created->tooltip.find("RAVU2 · "), 0u);
    EXPECT_EQ(t.tray.last_decoded.filename(), "mode.smart.off.png");
    EXPECT_TRUE(*t.state.tray_menu.get());

    auto sel = UserSelection{};
    sel.mode_key = "mode.global";
    ASSERT_TRUE(store::save_selection(t.app, sel));
    VpnControlTestAccess::set_status(t.state, VpnStatus::Connected);
    // An existing icon: initialising again is a refresh.
    ASSERT_TRUE(tray::initialize_tray(t.app));
    EXPECT_EQ(t.tray.last_decoded.filename(), "mode.global.on.win.png");
    EXPECT_EQ(t.icon()->menu.entries[0].label, "Disable");
    EXPECT_EQ(t.tray.menu_sets.load(), 1);
}

TEST(TrayLifecycle, RefreshFailuresAndWhatSurvivesThem) {
    TrayTestApp t;
    ASSERT_TRUE(tray::initialize_tray(t.app));

    // A refused tooltip does not stop the menu from being replaced.
    t.tray.refuse_tooltip = true;
    VpnControlTestAccess::set_status(t.state, VpnStatus::Connecting);
    ASSERT_TRUE(tray::refresh_tray(t.app));
    EXPECT_FALSE(t.icon()->menu.entries[0].enabled);
    t.tray.refuse_tooltip = false;

    // A refused menu: the image stays new, the error names the menu.
    t.tray.refuse_menu = true;
    auto r = tray::refresh_tray(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "TRAY_UPDATE_FAILED");
    EXPECT_EQ(r.error().message, "Failed to update tray menu");
    t.tray.refuse_menu = false;

    // A broken menu slot is no error.
    t.state.tray_menu.poison();
    EXPECT_TRUE(tray::refresh_tray(t.app));

    // After the exit handler removed the icon: success without touching the tray.
    t.tray.remove_icon(tray::kTrayIconId);
    t.state.quitting.store(true);
    const int menus = t.tray.menu_sets.load();
    EXPECT_TRUE(tray::refresh_tray(t.app));
    EXPECT_EQ(t.tray.menu_sets.load(), menus);

    t.state.tray_refresh_lock.poison();
    auto locked = tray::refresh_tray(t.app);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, "TOVAN_BRIDGE_STATE_LOCK_FAILED");
    EXPECT_EQ(locked.error().details, (json{{"state", "trayRefresh"}}));

    TrayTestApp refused;
    refused.tray.refuse_create = true;
    auto init = tray::initialize_tray(refused.app);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().code, "TRAY_INITIALIZE_FAILED");
    EXPECT_EQ(init.error().details, (json{{"reason", "create refused"}}));
}

TEST(TrayLifecycle, HostWithoutTrayRunsWithoutOne) {
    TestApp t;
    EXPECT_TRUE(tray::initialize_tray(t.app));
    EXPECT_TRUE(tray::refresh_tray(t.app));
}

TEST(TrayLifecycle, ConcurrentRefreshesAllSucceed) {
    TrayTestApp t;
    ASSERT_TRUE(tray::initialize_tray(t.app));
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10; ++k)
                if (tray::refresh_tray(t.app)) ++ok;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 80);
    EXPECT_EQ(t.tray.menu_sets.load(), 80);
}

TEST(TrayIcons, FileChoiceSearchOrderAndCache) {
    EXPECT_EQ(tray::tray_icon_file_name("mode.other", false), "mode.smart.off.png");
    EXPECT_EQ(tray::tray_icon_file_name("mode.split", true), "mode.split.on.win.png");
    EXPECT_EQ(tray::tray_icon_file_name("mode.direct", false), "mode.direct.off.png");

    TrayTestApp t;
    const fs::path resources = t.home.path() / "resources";
    copy_icons_to(resources / "tray");
    auto first = tray::tray_icon_image(t.app, t.state, "mode.global", true);
    ASSERT_TRUE(first);
    EXPECT_EQ(t.tray.last_decoded, resources / "tray" / "mode.global.on.win.png");
    // The second request does not touch the disk.
    fs::remove(resources / "tray" / "mode.global.on.win.png");
    ASSERT_TRUE(tray::tray_icon_image(t.app, t.state, "mode.global", true));
    EXPECT_EQ(t.tray.decodes.load(), 1);

    // A broken file in the first folder is an error, although the source tree has a good copy.
    { std::ofstream(resources / "tray" / "mode.split.off.png") << "not a png"; }
    auto broken = tray::tray_icon_image(t.app, t.state, "mode.split", false);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "TRAY_ICON_LOAD_FAILED");

    // Without a resource folder the source tree's copy is found.
    t.shell.set_dir(AppDir::Resource, std::nullopt);
    ASSERT_TRUE(tray::tray_icon_image(t.app, t.state, "mode.split", false));
    EXPECT_EQ(fs::weakly_canonical(t.tray.last_decoded),
              fs::weakly_canonical(fs::path(::ravu2::test::source_dir()) / "resources/tray/mode.split.off.png"));

    // A broken cache slot: loaded from disk every time, never stored.
    t.state.tray_icon_cache.poison();
    const int before = t.tray.decodes.load();
    ASSERT_TRUE(tray::tray_icon_image(t.app, t.state, "mode.direct", true));
    ASSERT_TRUE(tray::tray_icon_image(t.app, t.state, "mode.direct", true));
    EXPECT_EQ(t.tray.decodes.load(), before + 2);
}
