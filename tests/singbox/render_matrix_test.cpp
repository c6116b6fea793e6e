// Every shipped template, both connection modes and every routing mode, with a
// login holding one node of each protocol and transport, must satisfy the real engine.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "settings/settings.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

TEST(RenderMatrix, EveryTemplateModeAndRoutingPassesEngineCheck) {
    TempDir data("ravu2-render");
    const json login = login_with_nodes(every_protocol_nodes());
    for (const auto& region : template_regions())
        for (const std::string proxy_mode : {"system-proxy", "tun"})
            for (const std::string mode_key : {"mode.direct", "mode.split", "mode.smart", "mode.global"}) {
                SCOPED_TRACE(region + " " + proxy_mode + " " + mode_key);
                // The build's default settings (DNS-over-HTTPS resolvers included), then the mode.
                singbox::RenderSettings settings = singbox::render_settings_from(settings::default_settings());
                settings.usage_region = region;
                settings.proxy_mode = proxy_mode;
                singbox::RenderSelection selection;
                selection.mode_key = mode_key;
                selection.node_id = "vless-ws";
                auto options = test_options(data.path());
                options.tls_fragment_enabled = mode_key == "mode.split";
                options.hy2_port_hopping_enabled = true;
                auto r = singbox::render_runtime_config_from_template(login, settings, selection, shipped_template(region), options);
                ASSERT_TRUE(r.has_value()) << r.error().message;
                ASSERT_TRUE(r->has_value());
                const auto& out = **r;
                EXPECT_EQ(out.region, region);
                EXPECT_EQ(out.node_count, every_protocol_nodes().size());
                EXPECT_EQ(out.has_tun_inbound, proxy_mode == "tun");
                EXPECT_TRUE(out.has_mixed_inbound);
                EXPECT_EQ(engine_check(out.config_text), "") << out.config_text;
                // Keys in byte order, two-space indent, one final newline: the text is its own re-serialisation.
                EXPECT_EQ(out.config_text, json::parse(out.config_text).dump(2) + "\n");
                // Every node became an outbound.
                const json doc = json::parse(out.config_text);
                std::size_t nodes = 0;
                for (const auto& ob : value_at(doc, "/outbounds"))
                    for (const auto& n : every_protocol_nodes())
                        if (ob.value("tag", "") == n["id"]) ++nodes;
                EXPECT_EQ(nodes, every_protocol_nodes().size());
            }
}

