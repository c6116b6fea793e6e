// Generated node records: every valid fixture node with one field changed at a
// time. Whatever the service sends, the rendered configuration must be one the
// real engine accepts (a node the engine would refuse is skipped instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "render_fixtures.hpp"
#include "settings/settings.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// One field and the values it is set to; nullopt removes the field.
struct FieldMutations {
    std::string field;
    std::vector<std::string> protocols;  // node types the field is tried on; empty: every type
    std::vector<std::optional<json>> values;
};

std::string long_text(std::size_t n) { return std::string(n, 'a'); }

const std::vector<FieldMutations>& mutations() {
    static const std::vector<FieldMutations> m = {
        {"id", {}, {std::nullopt, "", " ", 7, "direct", "selectorMain", "ünï code", "quote\"back\\slash", "line\nbreak"}},
        {"type", {}, {std::nullopt, "", "VLESS", " vmess ", "wireguard", 1}},
        {"address", {}, {std::nullopt, "", " ", "[::1]", "::1", "[bad", "two words", "127.0.0.1:443", "a..b", long_text(300),
                         "xn--80ak6aa92e.com", json::array({"127.0.0.1"})}},
        {"client_port", {}, {std::nullopt, 0, -1, 1, 65535, 65536, "443", " 80 ", "abc", 1.5, 1e20, nullptr, true}},
        {"uuid", {}, {std::nullopt, "", " ", "not-a-uuid", "ключ", "x", 7, long_text(200)}},
        {"tls", {"vless", "vmess", "trojan"}, {std::nullopt, "", "none", "0", "1", "tls", "reality", "REALITY", 1, true}},
        {"snidomain", {"vless", "vmess", "trojan", "anytls", "hysteria2"}, {std::nullopt, "", " ", "two words", "ünï.example", 7}},
        {"network", {"vless", "vmess", "trojan"},
         {std::nullopt, "", "ws", "WS", "tcp", "grpc", "h2", "httpupgrade", "xhttp", "quic", "kcp", 5}},
        {"encryption", {"vless", "vmess", "shadowsocks", "hysteria2"},
         {std::nullopt, "", "none", "rc4", "RC4-MD5", "rc4-md5", "aes-128-gcm", "AES-128-GCM", "chacha20-ietf-poly1305",
          "2022-blake3-aes-128-gcm", "2022-BLAKE3-AES-128-GCM", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
          "pk", "AAAA", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0=", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI+T4E7RoLJS0",
          "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0AAAA"}},
        {"server_key", {"shadowsocks"},
         {std::nullopt, "", "not base64!", "MDEy", "MDEyMzQ1Njc4OWFiY2RlZg==", "MDEyMzQ1Njc4OWFiY2RlZg",
          " MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY= ", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}},
        {"server_ports", {"hysteria2"}, {std::nullopt, "", "1000-2000", "2000-1000", "0-10", "1:65535", "abc", "443", "443,8443", "1-2-3"}},
        {"network_settings_json", {"vless", "vmess", "trojan"},
         {std::nullopt, "", "not json", "[1]", json{{"path", 7}}, R"({"path":""})", R"({"path":"no-slash"})",
          R"({"path":"/p?ed=2048"})", R"({"headers":{"Host":""}})", R"({"serviceName":"a b"})", R"({"host":"a,b"})",
          R"({"header":{"type":"none","request":{"path":["/"],"headers":{"Host":"h"}}}})", R"({"header":{"type":"srtp"}})",
          R"({"header":{"type":"http"}})", R"({"header":{"type":"HTTP","request":{"headers":{"Host":"h"},"path":["/"]}}})",
          R"({"realitySettings":{"shortIds":["zz"]}})", R"({"realitySettings":{"shortIds":["abc"]}})",
          R"({"realitySettings":{"shortIds":["0123456789abcdef01"]}})", R"({"realitySettings":{"shortIds":["0123456789abcdef"]}})",
          R"({"realitySettings":{"serverNames":[],"shortIds":[" 0a "]}})", R"({"grpcSettings":7,"httpSettings":"x"})"}},
    };
    return m;
}

bool applies(const FieldMutations& m, const std::string& type) {
    return m.protocols.empty() || std::find(m.protocols.begin(), m.protocols.end(), type) != m.protocols.end();
}

// The fixture's nodes with each mutation applied to every node of a type that reads the field.
// Fields every protocol reads are tried on the first node of each type only.
std::map<std::string, json> generated_nodes() {
    std::map<std::string, json> out;
    std::set<std::string> first_of_type;
    for (const auto& base : every_protocol_nodes()) {
        const std::string type = base["type"];
        const bool first = first_of_type.insert(type).second;
        for (const auto& m : mutations()) {
            if (!applies(m, type) || (m.protocols.empty() && !first)) continue;
            for (std::size_t i = 0; i < m.values.size(); ++i) {
                json n = base;
                n["id"] = base["id"].get<std::string>() + "~" + m.field + "~" + std::to_string(i);
                if (m.values[i]) n[m.field] = *m.values[i];
                else n.erase(m.field);
                out[base["id"]].push_back(std::move(n));
            }
        }
    }
    return out;
}

std::string render_text(const json& nodes, const std::filesystem::path& data) {
    singbox::RenderSettings settings = singbox::render_settings_from(settings::default_settings());
    settings.proxy_mode = "system-proxy";
    singbox::RenderSelection selection;
    selection.mode_key = "mode.global";
    auto options = test_options(data);
    options.hy2_port_hopping_enabled = true;
    auto r = singbox::render_runtime_config_from_template(login_with_nodes(nodes), settings, selection, shipped_template("other"), options);
    if (!r) return "render failed: " + r.error().message;
    if (!*r) return "render produced nothing";
    return (*r)->config_text;
}

}  // namespace

TEST(RenderMutations, NoGeneratedNodeMakesTheEngineRefuseTheConfiguration) {
    TempDir data("ravu2-render-mut");
    // One configuration per fixture node holds all of that node's mutations; a refused
    // one is taken apart so the failure names each record the engine refuses on its own.
    const auto groups = generated_nodes();
    std::size_t total = 0;
    for (const auto& [base, group] : groups) total += group.size();
    ASSERT_GT(total, 300u);
    std::size_t checked = 0;
    for (const auto& [base, group] : groups) {
        const std::string text = render_text(group, data.path());
        const std::string complaint = engine_check(text);
        ++checked;
        if (complaint.empty()) continue;
        for (const auto& n : group) {
            const std::string single = render_text(json::array({n}), data.path());
            if (auto c = engine_check(single); !c.empty()) ADD_FAILURE() << "node " << n.dump() << "\n  engine: " << c;
        }
        ADD_FAILURE() << "group " << base << " refused: " << complaint;
    }
    EXPECT_EQ(checked, groups.size());
}
