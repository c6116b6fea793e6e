// The status text the stop shows, in the user's language.
#include <gtest/gtest.h>

#include "runtime/vpn_status.hpp"
#include "settings/settings.hpp"
#include "store/settings_store.hpp"
#include "support/test_app.hpp"

using namespace ravu2;
using namespace ravu2::test;

TEST(VpnStatus, DisconnectingTextFollowsTheLanguage) {
    TestApp app;
    for (auto [lang, text] : std::vector<std::pair<std::string, std::string>>{
             {"en-US", "Disconnecting..."}, {"zh-CN", "正在断开..."}, {"ru-RU", "Отключение..."}, {"de-DE", "Disconnecting..."}}) {
        // Each pass starts from a fresh default record and changes only the language.
        // disconnecting_status_text receives nothing but the app, so it has to find the language
        // in the saved settings. The de-DE row expects the English text as the fallback.
        auto settings = settings::default_settings();
        settings.language = lang;
        ASSERT_TRUE(store::save_settings(app.app, settings));
        EXPECT_EQ(runtime::disconnecting_status_text(app.app), text) << lang;
    }
}
