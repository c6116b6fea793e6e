// Aliasing of credentials, server identities and paths in the exported engine configuration.

#include <gtest/gtest.h>

#include "diagnostics/diagnostic_archive.hpp"
#include "diagnostics/live_config.hpp"
#include "singbox/render_fixtures.hpp"

using ravu2::diagnostics::LiveConfigRedactor;
using nlohmann::json;
using namespace ravu2;
using namespace ravu2::test;

namespace {

TEST(LiveConfigRedaction, SameTextSameAliasPerFamily) {
    const json config = {
        {"outbounds",
         json::array({{{"type", "shadowsocks"}, {"server", "203.0.113.5"}, {"password", "pw-one-0001"}},
                      {{"type", "trojan"}, {"server", "203.0.113.9"}, {"Password", "pw-one-0001"},
                       {"tls", {{"server_name", "203.0.113.5"}}}},
                      {{"type", "vless"}, {"server", "pw-one-0001"}, {"uuid", "pw-two-0002"}}})},
        {"inbounds", json::array({{{"type", "mixed"}, {"listen_port", 20808}}})}};
    LiveConfigRedactor r;
    const json out = r.redact_value(config);
    const auto& o = out["outbounds"];
    EXPECT_EQ(o[0]["password"], "<secret-1>");
    EXPECT_EQ(o[1]["Password"], "<secret-1>");  // key case kept, class found without case
    EXPECT_EQ(o[2]["uuid"], "<secret-2>");
    EXPECT_EQ(o[0]["server"], "<identity-1>");
    EXPECT_EQ(o[1]["tls"]["server_name"], "<identity-1>");  // same address under another identity key
    EXPECT_EQ(o[1]["server"], "<identity-2>");
    EXPECT_EQ(o[2]["server"], "<identity-3>");  // same text as a password: its own identity alias
    EXPECT_EQ(out["inbounds"], config["inbounds"]);
    EXPECT_EQ(o[0]["type"], "shadowsocks");
}

TEST(LiveConfigRedaction, ValueShapesByKeyClass) {
    struct Case {
        const char* name;
        json input;
        json expected;
    };
    const std::vector<Case> cases = {
        {"blank password kept, no number used", {{"a", {{"password", "  "}}}, {"b", {{"password", "x-secret"}}}},
         {{"a", {{"password", "  "}}}, {"b", {{"password", "<secret-1>"}}}}},
        {"non-string secrets kept", {{"password", json::array({1})}, {"uuid", 7}, {"token", nullptr}},
         {{"password", json::array({1})}, {"uuid", 7}, {"token", nullptr}}},
        {"server array", {{"server", json::array({"a.test", " ", 3, "b.test"})}},
         {{"server", json::array({"<identity-1>", " ", 3, "<identity-2>"})}}},
        {"paths", {{"path", "/ws/abc"}, {"service_name", "grpc-svc"}, {"x", {{"path", {{"k", 1}}}}}},
         {{"path", "<path-1>"}, {"service_name", "<path-2>"}, {"x", {{"path", {{"k", 1}}}}}}},
        // The whole key decides: names that only contain "key", "auth" or "pass" are ordinary.
        {"credential names are whole keys",
         {{"pre_shared_key", "k1"}, {"peer_public_key", "k2"}, {"passphrase", "k3"}, {"auth_str", "k4"},
          {"private_ip_hint", "k5"}, {"domain_keyword", json::array({"google"})}, {"auto_detect_interface", true},
          {"authority", "k6"}, {"tokens", "k7"}},
         {{"auth_str", "<secret-1>"}, {"passphrase", "k3"}, {"peer_public_key", "k2"}, {"pre_shared_key", "<secret-2>"},
          {"private_ip_hint", "k5"}, {"domain_keyword", json::array({"google"})}, {"auto_detect_interface", true},
          {"authority", "k6"}, {"tokens", "k7"}}},
        {"wireguard peer reserved bytes",
         {{"type", "wireguard"}, {"peers", json::array({{{"public_key", "pk"}, {"reserved", json::array({1, 2, 3})}}})}},
         {{"type", "wireguard"}, {"peers", json::array({{{"public_key", "<identity-1>"}, {"reserved", "<secret-1>"}}})}}},
        {"warp account values",
         {{"type", "wireguard"}, {"address", json::array({"172.16.0.2/32", "2606:4700:110::1/128"})},
          {"reserved", json::array({12, 34, 56})}, {"mtu", 1280}},
         {{"type", "wireguard"}, {"address", json::array({"<secret-1>", "<secret-2>"})}, {"reserved", "<secret-3>"},
          {"mtu", 1280}}},
        {"address outside wireguard untouched", {{"type", "tun"}, {"address", json::array({"172.19.0.1/30"})}},
         {{"type", "tun"}, {"address", json::array({"172.19.0.1/30"})}}},
    };
    for (const auto& c : cases) {
        LiveConfigRedactor r;
        EXPECT_EQ(r.redact_value(c.input), c.expected) << c.name;
    }
}

TEST(LiveConfigRedaction, KeptSecretsAreRemembered) {
    // A secret inside a kept value is still known, so the export can refuse to write it.
    LiveConfigRedactor r;
    r.redact_value({{"auth", {{"inner", "hidden-value"}}}, {"password", "pw-abcdef"}});
    EXPECT_TRUE(r.known_secrets().contains("hidden-value"));
    EXPECT_TRUE(r.known_secrets().contains("pw-abcdef"));
}

// A user's own rules of every kind beside nodes of every protocol with their
// credentials, a custom chain proxy whose user name is a short word that the
// tags and rules contain too, and a WARP chain: the file is written, no
// credential is left in it, and every rule value is.
TEST(LiveConfigExport, CustomRulesStayAndEveryCredentialGoes) {
    TempDir data("ravu2-live-export");
    const auto rules = data.path() / "sing-box/rules";
    std::filesystem::create_directories(rules);
    write_file(rules / "proxy.txt", "domain:api.example.org\nsuffix:example.net\nkeyword:google\nkeyword:googlevideo\nkeyword:demo\ncidr:198.51.100.0/24\n");
    write_file(rules / "direct.txt", "keyword:keyword\nsuffix:lan.example\ncidr:10.77.0.0/16\n");
    const std::vector<std::string> rule_values = {"api.example.org", "example.net", "google", "googlevideo", "demo",
                                                  "198.51.100.0/24", "keyword", "lan.example", "10.77.0.0/16"};

    const std::string package_uuid = "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03";
    json nodes = every_protocol_nodes();
    nodes.push_back(node("demo-hk", "trojan", {{"snidomain", "localhost"}}));
    nodes.push_back(node("own-uuid", "vless", {{"uuid", "0a1b2c3d-0000-4000-8000-00000000beef"}}));
    const auto account = registered_warp_account({12, 34, 56});
    ASSERT_TRUE(warp::save_warp_account(data.path(), account));

    // Whole-string credentials, each of which must be gone from the file.
    const std::vector<std::string> credentials = {
        package_uuid, "0a1b2c3d-0000-4000-8000-00000000beef", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "obfs-pass",
        "0123abcd", "test-secret", "chain-pass-2026", account.local_ipv4, account.local_ipv6};
    for (const std::string chain : {"custom", "warp"}) {
        SCOPED_TRACE(chain);
        singbox::RenderSettings settings;
        settings.custom_rules_enabled = true;
        settings.proxy_chain_mode = chain;
        settings.proxy_chain_custom_protocol = "socks";
        settings.proxy_chain_custom_server = "203.0.113.7";
        settings.proxy_chain_custom_username = "demo";
        settings.proxy_chain_custom_password = "chain-pass-2026";
        singbox::RenderSelection selection;
        selection.mode_key = "mode.global";
        auto rendered = singbox::render_runtime_config_from_template(login_with_nodes(nodes), settings, selection,
                                                                    shipped_template("other"), test_options(data.path()));
        ASSERT_TRUE(rendered && *rendered) << (rendered ? "" : rendered.error().message);
        auto bytes = diagnostics::redacted_live_config_bytes((*rendered)->config_text, json{{"redacted", true}});
        ASSERT_TRUE(bytes) << bytes.error().message;
        const json doc = json::parse(*bytes);
        for (const auto& c : credentials) EXPECT_EQ(bytes->find(c), std::string::npos) << c;
        for (const auto& v : rule_values) EXPECT_NE(bytes->find("\"" + v + "\""), std::string::npos) << v;
        // The short user name is aliased where it is a credential and kept where it is a tag or a rule.
        std::function<void(const json&)> check = [&](const json& v) {
            if (v.is_object()) {
                for (const auto& [k, e] : v.items()) {
                    if (k == "username" || k == "password" || k == "uuid" || k == "private_key" || k == "short_id" ||
                        k == "reserved") {
                        // A blank value (a REALITY node without a short id) is copied as it is.
                        const auto text = e.get<std::string>();
                        EXPECT_TRUE(text.empty() || text.rfind("<secret-", 0) == 0) << k << " " << e;
                    }
                    check(e);
                }
            } else if (v.is_array()) {
                for (const auto& e : v) check(e);
            }
        };
        check(doc);
        EXPECT_NE(bytes->find("\"demo-hk\""), std::string::npos);
        EXPECT_EQ(doc["_diagnosticMetadata"]["redacted"], true);
    }
}

// A credential that is also found in an ordinary text of the file stops the
// export; one that is too short to tell from a word does not.
TEST(LiveConfigExport, LeftCredentialStopsTheExport) {
    struct Case {
        const char* name;
        json config;
        bool written;
    };
    const std::vector<Case> cases = {
        {"password repeated in a tag", {{"outbounds", json::array({{{"tag", "x long-password-1 y"}, {"password", "long-password-1"}}})}}, false},
        {"password inside a longer word", {{"outbounds", json::array({{{"tag", "xlong-password-1"}, {"password", "long-password-1"}}})}}, true},
        {"password opening with a symbol right after a letter", {{"outbounds", json::array({{{"tag", "node-x#k3y-9pass"}, {"password", "#k3y-9pass"}}})}}, false},
        {"short user name in a tag", {{"outbounds", json::array({{{"tag", "demo-hk"}, {"username", "demo"}}})}}, true},
        {"rule list beside credentials", {{"route", {{"rules", json::array({{{"domain_keyword", json::array({"google"})}}})}}}, {"password", "google-password"}}, true},
    };
    for (const auto& c : cases) {
        auto bytes = diagnostics::redacted_live_config_bytes(c.config.dump(), json::object());
        EXPECT_EQ(bytes.has_value(), c.written) << c.name;
        if (!bytes) {
            EXPECT_EQ(bytes.error().message, "Redacted sing-box config still contains a credential and was not written");
        }
    }
}

// Credentials are cut out of log text only where they stand as whole tokens.
TEST(LogScrubber, WholeCredentialTokensOnly) {
    const diagnostics::SecretScrubber scrubber({"5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03", "demo", "pw+/ab==", "#k3y-9", "abc"});
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c : std::vector<Case>{
             {"dial www.google.com:443 ok", "dial www.google.com:443 ok"},
             {"user demo connected", "user <redacted> connected"},
             {"demography and demos", "demography and demos"},
             {"node demo-hk", "node <redacted>-hk"},
             {"uuid=5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03;", "uuid=<redacted>;"},
             {"x5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03", "x5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03"},
             {"auth pw+/ab==x end", "auth <redacted>x end"},
             {"auth=x#k3y-9 end", "auth=x<redacted> end"},
             {"abc is too short", "abc is too short"},
             {"демо demo", "демо <redacted>"},
         })
        EXPECT_EQ(scrubber.scrub(c.in), c.out) << c.in;
    // A long line is cut where no credential is split.
    const std::string text = "aaaa demo bbbb";
    EXPECT_EQ(scrubber.safe_cut(text, 7), 5u);
    EXPECT_EQ(scrubber.safe_cut(text, 10), 10u);
}

}  // namespace
