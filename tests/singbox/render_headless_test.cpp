// `ravu2-headless render` prints what a start would write to the engine for the
// stored login cache, settings and selection.
#include <cstdlib>

#include <gtest/gtest.h>

#include "application/application.hpp"
#include "core/build_config.hpp"
#include "render_fixtures.hpp"
#include "settings/settings.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "support/engine.hpp"
#include "support/headless.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

TEST(RenderHeadless, PrintsTheStartConfigurationForTheStoredState) {
    TempDir home("ravu2-home");
    {
        auto r = run({headless_path().string(), "render", "--port", "3000"}, RunOptions{.env = isolated_env(home.path())});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find("SINGBOX_CONFIG_NOT_FOUND"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Store a signed-in state the way the core does, in this process with the same folders.
    for (const auto& [k, v] : isolated_env(home.path())) setenv(k.c_str(), v.c_str(), 1);
    {
        RecordingShell shell{home.path()};
        NoTray tray;
        Application application(shell, tray, {});
        auto& app = application.app();
        ASSERT_TRUE(store::persist_login_state(app, "user@example.com", "pw", login_with_nodes(every_protocol_nodes())));
        auto s = settings::default_settings();
        s.usage_region = "russia";
        s.proxy_mode = "system-proxy";
        ASSERT_TRUE(store::save_settings(app, s));
    }
    auto r = run({headless_path().string(), "render", "--port", "31337"}, RunOptions{.env = isolated_env(home.path())});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(r.out, doc.dump(2) + "\n");
    EXPECT_EQ(value_at(doc, "/inbounds/0/listen_port"), 31337);
    EXPECT_EQ(value_at(doc, "/inbounds/0/set_system_proxy"), true);
    // The default DNS settings of the build: the proxy resolver first, the direct one rewritten.
    EXPECT_EQ(value_at(doc, "/dns/servers/0"), json::parse(R"({"type":"https","tag":"dns_secure","server":"127.0.0.1","path":"/dns-query","tls":{},"detour":"selectorMain"})"));
    EXPECT_EQ(value_at(doc, "/dns/servers/2/tag"), "dns_resolver");
    EXPECT_EQ(value_at(doc, "/dns/servers/2/server"), "127.0.0.2");
    EXPECT_EQ(engine_check(r.out), "");
    // Without --port the stored port is used; a bad port is refused.
    auto stored = run({headless_path().string(), "render"}, RunOptions{.env = isolated_env(home.path())});
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    EXPECT_EQ(value_at(json::parse(stored.out), "/inbounds/0/listen_port"), 20808);
    EXPECT_EQ(run({headless_path().string(), "render", "--port", "70000"}, RunOptions{.env = isolated_env(home.path())}).exit_code, 2);
}

TEST(RenderHeadless, StartRendererRunsOnTheBlockingPool) {
    // The start files call the installed renderer from a blocking-pool thread; the
    // Hysteria2 look-ups inside it are awaited on the runtime without a deadlock.
    TestApp rec;
    auto& app = rec.app;
    const auto templates = *app.dir(AppDir::Data) / "sing-box" / build_config_string("resourceVersion") / "templatejsons";
    std::filesystem::create_directories(templates);
    write_file(templates / "other.json", shipped_template("other").dump());
    singbox::RenderSettings s;
    s.hy2_port_hopping_enabled = true;
    const json login = login_with_nodes(json::array({node("hop", "hysteria2", {{"address", "localhost"}, {"server_ports", "2000-2010"}})}));
    auto r = rec.run(app.blocking([&] { return singbox::render_for_start(app, login, s, {}); }));
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
    EXPECT_EQ((*r)->region, "other");
    EXPECT_EQ(engine_check((*r)->config_text), "");
}

TEST(RenderHeadless, OptionsComeFromTheEnvironmentAndTheStoredSettings) {
    TestApp rec;
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "  127.0.0.1:9999 ", 1);
    auto a = singbox::render_options(rec.app);
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", "   ", 1);
    auto b = singbox::render_options(rec.app);
    unsetenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->clash_api_external_controller, std::optional<std::string>("127.0.0.1:9999"));
    EXPECT_FALSE(b->clash_api_external_controller);
    EXPECT_EQ(a->clash_api_secret, b->clash_api_secret);
    EXPECT_FALSE(a->clash_api_secret.empty());
    EXPECT_EQ(a->platform, "linux");
    EXPECT_GE(a->current_utc_year, 2026);
    // The three switches follow the stored settings, not a caller's copy.
    auto stored = settings::default_settings();
    stored.tls_fragment_enabled = true;
    ASSERT_TRUE(store::save_settings(rec.app, stored));
    auto c = singbox::render_options(rec.app);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->tls_fragment_enabled);
    EXPECT_FALSE(c->hy2_port_hopping_enabled);
}
