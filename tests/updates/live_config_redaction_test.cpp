// Aliasing of credentials, server identities and paths in the exported engine configuration.

#include <gtest/gtest.h>

#include "diagnostics/live_config.hpp"

using ravu2::diagnostics::LiveConfigRedactor;
using nlohmann::json;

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
        {"credential names by part", {{"pre_shared_key", "k1"}, {"peer_public_key", "k2"}, {"passphrase", "k3"},
                                      {"auth_str", "k4"}, {"private_ip_hint", "k5"}},
         {{"auth_str", "<secret-1>"}, {"passphrase", "<secret-2>"}, {"peer_public_key", "<secret-3>"},
          {"pre_shared_key", "<secret-4>"}, {"private_ip_hint", "<secret-5>"}}},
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

}  // namespace
