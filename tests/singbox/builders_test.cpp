// Protocol builders and the Hysteria2 port hopping on small node records.
#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "render_fixtures.hpp"
#include "singbox/hysteria2.hpp"
#include "singbox/outbound_builders.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {
const singbox::NodeEndpoint kEp{"127.0.0.1", 443};
// At 36 characters this is long enough for a 32-byte Shadowsocks 2022 user key to be cut from its
// start. Changing it invalidates the precomputed passwords further down.
const std::string kCred = "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03";
}  // namespace

// Runs one table of node records through the builders. The boolean last argument is what adds
// "fragment" to the trojan and anytls tls objects; rows that pass false expect none.
TEST(Builders, TlsAndTransportVariants) {
    struct Case {
        const char* name;
        // Held as a function so that the builder runs inside the loop, after SCOPED_TRACE has
        // named the row.
        std::function<std::optional<json>()> build;
        // The subset applies to top-level keys alone. A nested object such as "tls" is compared
        // whole, so an extra or missing member inside it fails the row.
        json expected;  // subset of keys that must match; null means "skipped"
    };
    const Case cases[] = {
        {"vless reality without network",
         [] {
             // The blank first server name is passed over and the second trimmed, while the empty
             // shortIds list becomes an empty short_id. The flag is true here, yet the expected
             // tls has no "fragment": reality must not receive it.
             return singbox::build_vless(kCred, "t", kEp, node("t", "vless", {{"tls", "REALITY"}, {"encryption", "pk"},
                 {"network_settings_json", R"({"realitySettings":{"serverNames":[""," sni.example "],"shortIds":[]}})"}}), true);
         },
         json::parse(R"({"flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"sni.example","reality":{"enabled":true,"public_key":"pk","short_id":""},"utls":{"enabled":true,"fingerprint":"chrome"}}})")},
        {"vless tls 1 with grpc reads the whole settings",
         [] {
             // Both levels carry a serviceName and the outer one must win, giving "top" and not
             // "inner".
             return singbox::build_vless(kCred, "t", kEp, node("t", "vless", {{"tls", "1"}, {"snidomain", "s"}, {"network", "grpc"},
                 {"network_settings_json", R"({"serviceName":"top","grpcSettings":{"serviceName":"inner"}})"}}), false);
         },
         json::parse(R"({"tls":{"enabled":true,"server_name":"s","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"type":"grpc","service_name":"top"}})")},
        {"vless tls none has no tls", [] { return singbox::build_vless(kCred, "t", kEp, node("t", "vless", {{"tls", "NONE"}}), true); },
         json::parse(R"({"packet_encoding":"packetaddr"})")},
        {"vless xhttp skipped", [] { return singbox::build_vless(kCred, "t", kEp, node("t", "vless", {{"network", "XHTTP"}}), false); }, nullptr},
        {"vmess security upper case", [] { return singbox::build_vmess(kCred, "t", kEp, node("t", "vmess", {{"encryption", "AES-128-GCM"}}), false); },
         json::parse(R"({"security":"aes-128-gcm","alter_id":0})")},
        {"vmess unknown security is auto", [] { return singbox::build_vmess(kCred, "t", kEp, node("t", "vmess", {{"encryption", "aes-256-gcm"}}), false); },
         json::parse(R"({"security":"auto"})")},
        {"vmess tcp without header has no transport",
         [] { return singbox::build_vmess(kCred, "t", kEp, node("t", "vmess", {{"network", "tcp"}}), false); }, json::parse(R"({"type":"vmess"})")},
        {"trojan without tls still has tls; fragment",
         [] { return singbox::build_trojan(kCred, "t", kEp, node("t", "trojan"), true); },
         json::parse(R"({"tls":{"enabled":true,"fragment":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})")},
        {"trojan h2 skipped", [] { return singbox::build_trojan(kCred, "t", kEp, node("t", "trojan", {{"network", "h2"}}), false); }, nullptr},
        {"anytls alpn and fragment, no utls",
         [] { return singbox::build_anytls(kCred, "t", kEp, node("t", "anytls"), true); },
         json::parse(R"({"tls":{"enabled":true,"alpn":["h2","http/1.1"],"fragment":true}})")},
        {"ss 2022 method in capitals is a plain method",
         [] { return singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks", {{"encryption", "2022-BLAKE3-AES-128-GCM"}}), 2026); },
         json{{"password", kCred}}},
        {"ss 2022 bad base64", [] { return singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}, {"server_key", "not base64!"}}), 2026); }, nullptr},
        {"ss without method", [] { return singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks"), 2026); }, nullptr},
        {"ws from non-JSON settings",
         [] { return singbox::build_vmess(kCred, "t", kEp, node("t", "vmess", {{"network", "ws"}, {"network_settings_json", "[1]"}}), false); },
         json::parse(R"({"transport":{"type":"ws"}})")},
        {"tcp http header with list Host",
         [] {
             // Of the two paths the first is used. Since transport is compared whole, the
             // list-valued Host must leave no host entry behind.
             return singbox::build_vless(kCred, "t", kEp, node("t", "vless", {{"network", "tcp"},
                 {"network_settings_json", R"({"header":{"type":"http","request":{"headers":{"Host":["a"]},"path":["/p","/q"]}}})"}}), false);
         },
         json::parse(R"({"transport":{"type":"http","path":"/p"}})")},
        {"no credential", [] { return singbox::build_socks(std::nullopt, "t", kEp); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = c.build();
        // A skipped node is an empty optional, so there is no object for the key checks below.
        if (c.expected.is_null()) {
            EXPECT_FALSE(out.has_value());
            continue;
        }
        ASSERT_TRUE(out.has_value());
        // Indexing a non-const json inserts null for an absent key, so a missing key shows up as a
        // mismatch instead of throwing. It also means a row that checks for absence must not list
        // that key in its expected object.
        for (auto& [k, v] : c.expected.items()) EXPECT_EQ((*out)[k], v) << k << " in " << out->dump();
        const std::string name = c.name;
        // The row's name switches on this check, because a subset comparison cannot prove that a
        // key is absent. Renaming the row so that it loses "no tls" silently drops the check; "no
        // utls" in the anytls row does not match. The same holds for "no transport" below.
        if (name.find("no tls") != std::string::npos) {
            EXPECT_FALSE(out->contains("tls"));
        }
        if (name.find("no transport") != std::string::npos) {
            EXPECT_FALSE(out->contains("transport"));
        }
    }
}

TEST(Builders, Shadowsocks2022Keys) {
    // Base64 turns each started group of 3 bytes into 4 characters: 16 bytes give 6 groups and 24
    // characters, 32 bytes give 11 groups and 44.
    EXPECT_EQ(singbox::uuid_to_user_key(kCred, 16).size(), 24u);
    EXPECT_EQ(singbox::uuid_to_user_key(kCred, 32).size(), 44u);
    // A credential shorter than the key is encoded as it is, with no padding up to 16 bytes.
    EXPECT_EQ(singbox::uuid_to_user_key("abc", 16), "YWJj");
    EXPECT_EQ(singbox::ss2022_year_key_text().size(), 64u);
    // The year leads the key material, so two years differ even in the short 16-byte key.
    EXPECT_NE(singbox::year_to_server_key(16, 2026), singbox::year_to_server_key(16, 2027));
    EXPECT_EQ(base64_decode(singbox::year_to_server_key(32, 2026))->size(), 32u);
    // Non-canonical base64 (trailing bits set) is refused.
    EXPECT_FALSE(base64_decode("YWJk=").has_value());
    EXPECT_EQ(base64_decode("YWI="), std::optional<std::string>("ab"));
    EXPECT_FALSE(base64_decode("YWJ=").has_value());
    // The node has no server_key, so the server half of the password is derived from the year
    // argument. The two builds differ in nothing else.
    auto a = singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}}), 2026);
    auto b = singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}}), 2027);
    ASSERT_TRUE(a && b);
    EXPECT_NE((*a)["password"], (*b)["password"]);
    // The order is server key, colon, user key, with both halves cut to the 16 bytes this method
    // calls for.
    EXPECT_EQ((*a)["password"], singbox::year_to_server_key(16, 2026) + ":" + singbox::uuid_to_user_key(kCred, 16));
}

// The keys worked out by hand (base64 of the first key-length bytes of the year
// followed by the local build's year key text, and of the credential), not
// through the code under test.
TEST(Builders, Shadowsocks2022KeysMatchKnownValues) {
    // The passwords below hold for this exact text. Asserting it first makes a build with another
    // text stop here, not fail later with a confusing password mismatch.
    ASSERT_EQ(singbox::ss2022_year_key_text(), "local-ss2022-year-key-text-0123456789abcdefghijklmnopqrstuvwxyzA");
    struct Case {
        const char* method;
        const char* password;
    };
    // The four year digits use up 4 bytes, so the 16-byte key takes 12 characters of the key text
    // and the 32-byte key takes 28. The user halves are the first 16 and 32 characters of the
    // credential.
    const Case cases[] = {
        {"2022-blake3-aes-128-gcm", "MjAyNmxvY2FsLXNzMjAyMg==:NWYyYjhhNzAtM2MxZC00ZQ=="},
        {"2022-blake3-aes-256-gcm",
         "MjAyNmxvY2FsLXNzMjAyMi15ZWFyLWtleS10ZXh0LTA=:NWYyYjhhNzAtM2MxZC00ZTlmLTlhNmItMmQ0YzhlN2Y="},
    };
    for (const auto& c : cases) {
        auto out = singbox::build_shadowsocks(kCred, "t", kEp, node("t", "shadowsocks", {{"encryption", c.method}}), 2026);
        ASSERT_TRUE(out) << c.method;
        EXPECT_EQ((*out)["password"], c.password) << c.method;
    }
}

TEST(Builders, Hysteria2PortRanges) {
    struct Case {
        json fields;
        // Empty when no usable ranges result, which is different from an empty list.
        std::optional<std::vector<std::string>> expected;
    };
    // Ranges may be written with a hyphen or a colon and come out with a colon; a single port such
    // as 3000 becomes 3000:3000. One bad item spoils the list: "1000-2000," is refused for the
    // empty item after the comma. Reversed bounds, port 0 and ports above 65535 are refused too.
    const Case cases[] = {
        {{{"server_ports", "20000-30000"}, {"original_client_port", "443"}}, std::vector<std::string>{"20000:30000"}},
        {{{"original_client_port", "443,443"}}, std::nullopt},
        {{{"server_ports", "1000 : 2000 , 3000"}}, std::vector<std::string>{"1000:2000", "3000:3000"}},
        {{{"server_ports", "443,8443"}}, std::vector<std::string>{"443:443", "8443:8443"}},
        {{{"server_ports", "2000-1000"}}, std::nullopt},
        {{{"server_ports", "0-10"}}, std::nullopt},
        {{{"server_ports", "1-2-3"}}, std::nullopt},
        {{{"server_ports", "70000"}}, std::nullopt},
        {{{"server_ports", "a-b"}}, std::nullopt},
        {{{"server_ports", "1000-2000,"}}, std::nullopt},
        {{{"server_ports", "+10-20"}}, std::vector<std::string>{"10:20"}},
    };
    for (const auto& c : cases) {
        // These rows have no names, so the record itself identifies a failure.
        SCOPED_TRACE(c.fields.dump());
        EXPECT_EQ(singbox::hysteria2_server_ports(node("h", "hysteria2", c.fields)), c.expected);
    }
}

// Renders the same node three times: with a fresh look-up, with the pin taken from the first
// result, and with hopping off. The blocks depend on their order, since the second needs
// first_text and the third changes the shared flags.
TEST(Builders, Hysteria2HoppingWithLocalhostPinsTheAddressAndKeepsTheName) {
    AsyncExecutor rt(1, 1);
    const json nodes = json::array({node("hop", "hysteria2", {{"address", "localhost"}, {"server_ports", "20000-20010,443"}})});
    const json login = login_with_nodes(nodes);
    singbox::RenderSettings settings;
    settings.hy2_port_hopping_enabled = true;
    TempDir data("ravu2-render");
    auto options = test_options(data.path());
    // The flag lives in two places: the pin look-up receives settings, while the renderer receives
    // options as well. Both must change together, as the last block does.
    options.hy2_port_hopping_enabled = true;

    // Captures by reference, so later changes to settings and options take effect, and each call
    // overwrites the pins of the one before. Callers create their LogCapture first so that the
    // look-up's lines fall inside it.
    auto render_with = [&](const std::optional<std::string>& running, LogCapture& logs) {
        options.hy2_pinned_endpoints = rt.block_on(singbox::resolve_hy2_port_hopping_pins(settings, login, {}, running));
        auto r = singbox::render_runtime_config_from_template(login, settings, {}, shipped_template("other"), options);
        (void)logs;
        // Covers both an error and a success without a package. ASSERT macros cannot be used in a
        // lambda that returns a value, so the failure is recorded and a null json returned, which
        // the callers can still index.
        if (!r || !*r) {
            ADD_FAILURE() << "no configuration: " << (r ? "no package" : r.error().message);
            return json();
        }
        EXPECT_EQ(engine_check((*r)->config_text), "");
        return tagged(value_at(json::parse((*r)->config_text), "/outbounds"), "hop");
    };
    std::string first_text;
    {
        LogCapture logs;
        json ob = render_with(std::nullopt, logs);
        EXPECT_EQ(ob["server"], "127.0.0.1");
        EXPECT_EQ(ob["server_ports"], json::parse(R"(["20000:20010","443:443"])"));
        // Once the address replaces the name in "server", the name has to survive here for the TLS
        // handshake.
        EXPECT_EQ(ob["tls"]["server_name"], "localhost");
        EXPECT_FALSE(ob.contains("domain_resolver"));
        EXPECT_EQ(logs.lines_containing("reason=resolved").size(), 1u);
        EXPECT_EQ(logs.lines_containing("localhost").size(), 0u);  // names appear only as fingerprints
        // A configuration reduced to this one outbound is enough for the next render to find the
        // pin.
        first_text = json{{"outbounds", json::array({ob})}}.dump();
    }
    {
        // With the running configuration given, its pin is reused and no name is looked up.
        LogCapture logs;
        json ob = render_with(first_text, logs);
        EXPECT_EQ(ob["server"], "127.0.0.1");
        EXPECT_EQ(logs.lines_containing("reason=active-runtime").size(), 1u);
        EXPECT_EQ(logs.lines_containing("reason=resolved").size(), 0u);
    }
    {
        // Hopping off: no look-up, the host name stays, no ranges.
        LogCapture logs;
        settings.hy2_port_hopping_enabled = false;
        options.hy2_port_hopping_enabled = false;
        json ob = render_with(std::nullopt, logs);
        EXPECT_EQ(ob["server"], "localhost");
        EXPECT_FALSE(ob.contains("server_ports"));
        // With the host name still in "server", it is not copied into server_name, unlike in the
        // pinned case above.
        EXPECT_EQ(ob["tls"]["server_name"], "");
        EXPECT_EQ(logs.lines_containing("event=hy2").size(), 0u);
    }
}

TEST(Builders, Hysteria2LookupFailuresFallBackToOnePort) {
    AsyncExecutor rt(1, 1);
    auto bad = rt.block_on(singbox::resolve_hy2_ipv4("", 443));  // refused locally, nothing leaves the machine
    // The result is a variant whose string alternative carries the failure reason.
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_EQ(std::get<std::string>(bad), "dns-error");
    // 70000 is beyond the 16-bit port range, so the port is rejected although the name itself is
    // good.
    auto port = rt.block_on(singbox::resolve_hy2_ipv4("localhost", 70000));
    EXPECT_EQ(std::get<std::string>(port), "invalid-port");
    // An IPv6 literal is never pinned; the outbound keeps its single port.
    auto ob = singbox::build_hysteria(kCred, "h", {"::1", 443}, node("h", "hysteria2", {{"server_ports", "1-10"}}), true, std::nullopt);
    ASSERT_TRUE(ob);
    // Hopping is on and the node lists 1-10, but without a pinned address the ranges are dropped.
    EXPECT_FALSE(ob->contains("server_ports"));
    EXPECT_EQ((*ob)["server"], "::1");
}
