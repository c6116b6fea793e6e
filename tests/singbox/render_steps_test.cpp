// The renderer's steps on small fixtures: inbounds, node outbounds, selector
// groups, final sections, package choice and hostile node records.
#include <gtest/gtest.h>

#include "async/executor.hpp"
#include "render_fixtures.hpp"
#include "singbox/hysteria2.hpp"
#include "singbox/outbound_builders.hpp"
#include "singbox/render_json.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Keeps the builder's typed result next to a fresh parse of its config_text, so a test can check
// fields such as node_count and the emitted JSON from one render. Parsing loses layout, so checks
// on indentation or newlines have to read result.config_text.
struct Rendered {
    singbox::RuntimeConfigBuildResult result;
    json doc;
};

// Runs the whole renderer and unwraps both layers of its return value. An error or a missing
// package becomes an exception, which GoogleTest reports as a failure with the error code in its
// text. Tests that expect one of those outcomes must call the renderer directly.
Rendered render(const json& login, const singbox::RenderSettings& settings, const singbox::RenderSelection& selection,
                json tmpl = minimal_template(), std::optional<singbox::RenderOptions> opts = std::nullopt) {
    // Static, so one directory serves all calls and outlives them. A test that compares paths
    // needs its own TempDir and passes matching options.
    static TempDir data("ravu2-render");
    auto options = opts ? *opts : test_options(data.path());
    auto r = singbox::render_runtime_config_from_template(login, settings, selection, std::move(tmpl), options);
    if (!r) throw std::runtime_error(r.error().code + ": " + r.error().message);
    if (!*r) throw std::runtime_error("no package");
    // The first dereference opens the expected, the second the optional inside it. The result is
    // copied, so config_text is still intact when it is parsed.
    return {**r, json::parse((*r)->config_text)};
}

// The outbound tagged `tag`; a test failure and null when there is none.
json outbound(const json& doc, const std::string& tag) { return tagged(value_at(doc, "/outbounds"), tag); }

}  // namespace

// Three rules apply in order: a package whose sid matches, then the first with a non-empty node
// list, then the first object. A sid match wins even without nodes: for sid 7 the first case picks
// index 1, although index 0 has a node.
TEST(RenderSteps, PackageChoiceFollowsSidThenNodesThenFirst) {
    struct Case {
        const char* name;
        json packages;
        std::optional<std::int64_t> sid;
        int expected;  // index into packages, -1 for none
    };
    // Package sids are normalized before comparison: text is trimmed and parsed, and fractions are
    // cut toward zero, so -0.5 equals a requested 0 and beats the package with nodes at index 0.
    // Values such as "x" match nothing and leave the choice to the node rule.
    const Case cases[] = {
        {"sid text matches without nodes", json::parse(R"([{"sid":5,"node":[{}]},{"sid":"7","node":[]}])"), 7, 1},
        {"unknown sid takes first with nodes", json::parse(R"([{"sid":1,"node":[]},{"sid":2,"node":[{}]}])"), 9, 1},
        {"no nodes anywhere takes first", json::parse(R"([{"sid":1,"node":[]},{"sid":2}])"), 9, 0},
        {"negative fraction truncates to 0", json::parse(R"([{"sid":1,"node":[{}]},{"sid":-0.5}])"), 0, 1},
        {"sid with blanks and fraction", json::parse(R"([{"sid":" 42.7 "}])"), 42, 0},
        {"non-numeric sid matches nothing", json::parse(R"([{"sid":"x"},{"sid":true,"node":[1]}])"), 1, 1},
        {"only non-objects", json::parse(R"([1,"a"])"), std::nullopt, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stay a named variable that outlives p, because the resolver returns a pointer into
        // this document. The check below compares addresses, so an equal package at another index
        // would not pass.
        json login{{"packages", c.packages}};
        const json* p = singbox::resolve_package_from_login_data(login, c.sid);
        if (c.expected < 0) EXPECT_EQ(p, nullptr);
        else EXPECT_EQ(p, &login["packages"][c.expected]);
    }
    // A packages value that is not an array, and a login without the key, both give null instead
    // of throwing.
    EXPECT_EQ(singbox::resolve_package_from_login_data(json{{"packages", "x"}}, std::nullopt), nullptr);
    EXPECT_EQ(singbox::resolve_package_from_login_data(json::object(), std::nullopt), nullptr);
}

TEST(RenderSteps, NoPackageIsNoneAndNonObjectTemplateIsAnError) {
    TempDir data("ravu2-render");
    // The template here is an array, which the second call rejects, yet this call succeeds with an
    // empty optional. The package is therefore looked up before the template is validated, and
    // having no package is not an error.
    auto none = singbox::render_runtime_config_from_template(json::object(), {}, {}, json::array(), test_options(data.path()));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // A package with an empty node list still counts as a package, so rendering goes on to the
    // template check and fails there.
    auto bad = singbox::render_runtime_config_from_template(login_with_nodes(json::array()), {}, {}, json::array(),
                                                            test_options(data.path()));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().code, "SINGBOX_TEMPLATE_INVALID");
    EXPECT_EQ(bad.error().message, "Template root must be a JSON object");
}

TEST(RenderSteps, InboundsForBothConnectionModes) {
    const json login = login_with_nodes(json::array());
    {
        // System proxy: TUN inbounds go (any case), the template's mixed inbound keeps its tag.
        json t = minimal_template();
        // The type is matched after trimming and ignoring case, so " TUN " is removed. The bare 7
        // is dropped as a non-object, and the false flag must be overwritten with true.
        t["inbounds"] = json::parse(R"([{"type":" TUN "},{"type":"mixed","tag":"mine","set_system_proxy":false},7])");
        singbox::RenderSettings s;
        s.proxy_mode = "system-proxy";
        s.mixed_port = 12345;
        auto r = render(login, s, {}, t);
        // Comparing the complete array also proves that nothing besides the mixed inbound
        // survived.
        EXPECT_EQ(r.doc["inbounds"], json::parse(R"([{"type":"mixed","tag":"mine","listen":"127.0.0.1","listen_port":12345,"set_system_proxy":true}])"));
        EXPECT_FALSE(r.result.has_tun_inbound);
    }
    {
        // TUN: defaults filled, loopback excluded, mixed inbound in front without set_system_proxy.
        json t = minimal_template();
        t["inbounds"] = json::parse(R"([{"type":"tun","auto_route":false,"route_exclude_address":["10.0.0.0/8","::1/128"]},
                                        {"type":"MIXED","tag":"  ","set_system_proxy":true}])");
        singbox::RenderSettings s;
        s.proxy_mode = "tun";
        s.allow_lan = true;
        auto r = render(login, s, {}, t);
        EXPECT_EQ(r.doc["inbounds"][0], json::parse(R"({"type":"tun","auto_route":false,"strict_route":true,"stack":"system",
                  "route_exclude_address":["10.0.0.0/8","::1/128","127.0.0.0/8"]})"));
        EXPECT_EQ(r.doc["inbounds"][1], json::parse(R"({"type":"mixed","tag":"mixed-in","listen":"0.0.0.0","listen_port":20808})"));
        EXPECT_TRUE(r.result.has_tun_inbound);
        EXPECT_EQ(value_at(r.doc, "/route/auto_detect_interface"), true);
    }
    {
        // No inbounds at all: one mixed inbound is created.
        json t = minimal_template();
        t.erase("inbounds");
        singbox::RenderSettings s;
        s.proxy_mode = "system-proxy";
        auto r = render(login, s, {}, t);
        // An assertion rather than an expectation, so the test stops before indexing an element
        // that may not exist.
        ASSERT_EQ(r.doc["inbounds"].size(), 1u);
        EXPECT_EQ(r.doc["inbounds"][0]["tag"], "mixed-in");
    }
}

TEST(RenderSteps, SelectorDefaultsFollowRoutingMode) {
    // The login order b, a differs from the id order on purpose. Group members are listed by id,
    // while the fallback for an unknown node follows the login order and gives b.
    const json login = login_with_nodes(json::array({node("b", "socks"), node("a", "http")}));
    struct Case {
        std::string mode;
        std::optional<std::string> node_id;
        std::string main, other;
    };
    // The routing mode decides whether the chosen node matters: direct and smart ignore it, split
    // uses it for selectorMain alone, and global uses it for both selectors. Node ids are trimmed
    // before lookup, but mode keys are compared with case.
    const Case cases[] = {
        {"mode.direct", "a", "direct", "direct"},
        {"mode.split", " a ", "a", "direct"},
        {"mode.smart", "a", "auto", "direct"},
        {"MODE.SPLIT", "a", "auto", "direct"},  // anything unknown is smart
        {"mode.global", "a", "a", "a"},
        {"mode.global", "zzz", "b", "b"},  // unknown node: the first node of the package
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.node_id.value_or("-"));
        singbox::RenderSelection sel;
        sel.mode_key = c.mode;
        sel.node_id = c.node_id;
        singbox::RenderSettings s;
        // Switches the default of selectorAD to block; selectorPrivacy is checked below to stay on
        // direct, so the two groups are set independently.
        s.ad_block_primary_enabled = true;
        auto r = render(login, s, sel);
        // The helper returns a copy, so indexing a key that is absent yields null and shows up as
        // a plain mismatch without changing the document.
        EXPECT_EQ(outbound(r.doc, "selectorMain")["default"], c.main);
        EXPECT_EQ(outbound(r.doc, "selectorOther")["default"], c.other);
        // Membership does not depend on the mode: the fixed entries come first, then the nodes by
        // id. selectorOther also starts with selectorMain, so it can follow whatever that group
        // has selected.
        EXPECT_EQ(outbound(r.doc, "selectorMain")["outbounds"], json::parse(R"(["auto","direct","a","b"])"));
        EXPECT_EQ(outbound(r.doc, "selectorOther")["outbounds"], json::parse(R"(["selectorMain","auto","direct","a","b"])"));
        EXPECT_EQ(outbound(r.doc, "selectorAD")["default"], "block");
        EXPECT_EQ(outbound(r.doc, "selectorPrivacy")["default"], "direct");
        EXPECT_EQ(outbound(r.doc, "auto")["outbounds"], json::parse(R"(["a","b"])"));
    }
}

TEST(RenderSteps, SelectorMembersExistAndEmptyGroupsStayValid) {
    // Without "auto" in the template no group names it; a package without nodes
    // leaves the latency group with "direct" so the engine still accepts it.
    json t = minimal_template();
    // Replaces all outbounds, so selectorMain can only come from the renderer here. The template's
    // own node-select starts empty and should receive the nodes without direct.
    t["outbounds"] = json::parse(R"([{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},
                                     {"type":"selector","tag":"node-select","outbounds":[]}])");
    auto r = render(login_with_nodes(json::array({node("n1", "socks")})), {}, {}, t);
    EXPECT_EQ(outbound(r.doc, "selectorMain")["outbounds"], json::parse(R"(["direct","n1"])"));
    // The default mode would pick auto, as the second render below shows. Without that outbound
    // the default has to fall back to direct, since a selector's default must be one of its
    // members.
    EXPECT_EQ(outbound(r.doc, "selectorMain")["default"], "direct");
    EXPECT_EQ(outbound(r.doc, "node-select")["outbounds"], json::parse(R"(["n1"])"));
    // The engine gets the emitted text itself, which catches references to missing tags that the
    // JSON comparisons above could overlook.
    EXPECT_EQ(engine_check(r.result.config_text), "");

    auto empty = render(login_with_nodes(json::array()), {}, {});
    EXPECT_EQ(outbound(empty.doc, "auto")["outbounds"], json::parse(R"(["direct"])"));
    EXPECT_EQ(outbound(empty.doc, "selectorMain")["default"], "auto");
    EXPECT_EQ(engine_check(empty.result.config_text), "");
}

TEST(RenderSteps, HostileNodesAreSkippedOncePerNodeAndTheRestStillChecks) {
    // Two of these records survive: the first "good" and "port-ok". The others each break one
    // rule, and the third argument of node() overrides the fields needed for that.
    json nodes = json::array({
        node("good", "socks"),
        node("good", "http"),                      // duplicate id
        node("direct", "socks"),                   // fixed tags
        node("selectorMain", "http"),
        node("auto", "socks"),
        node("proxy-chain-out", "socks"),
        node("port0", "socks", {{"client_port", 0}}),
        node("port70000", "socks", {{"client_port", 70000}}),
        node("portText", "socks", {{"client_port", "abc"}}),
        node("wg", "WireGuard"),                   // unknown protocol
        node("  ", "socks"),                       // blank id
        node("notype", " "),                       // blank type
        node("noaddr", "socks", {{"address", ""}}),
        node("numid", "socks", {{"id", 7}}),
        node("xhttp", "vless", {{"network", "XHTTP"}}),
        node("badkey", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}, {"server_key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}}),
        node("port-ok", "socks", {{"client_port", " 443.9 "}}),
        // Built, but refused by the engine: REALITY keys, Shadowsocks methods and keys, typeless transports.
        node("reality-nokey", "vless", {{"tls", "reality"}, {"network_settings_json", R"({"realitySettings":{"shortIds":["0a"]}})"}}),
        node("reality-sid", "vless", {{"tls", "reality"}, {"encryption", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                                      {"network_settings_json", R"({"realitySettings":{"shortIds":["xyz1"]}})"}}),
        node("ss-rc4", "shadowsocks", {{"encryption", "rc4"}}),
        node("ss-2022-upper", "shadowsocks", {{"encryption", "2022-BLAKE3-AES-128-GCM"}}),
        node("ss-2022-shortuser", "shadowsocks", {{"encryption", "2022-blake3-aes-256-gcm"}, {"uuid", "short"}}),
        node("vmess-header-none", "vmess", {{"network", "tcp"},
                                            {"network_settings_json", R"({"header":{"type":"none","request":{"path":["/"]}}})"}}),
    });
    // Has to exist before the render call, because the skip messages are written while the nodes
    // are being built.
    LogCapture logs;
    auto r = render(login_with_nodes(nodes), {}, {}, shipped_template("other"));
    EXPECT_EQ(engine_check(r.result.config_text), "") << r.result.config_text;
    // There are 23 records and two are built, so 21 summary lines are expected. The specific
    // reasons checked below are logged in addition and do not replace the summary.
    EXPECT_EQ(logs.lines_containing("Skipped node with unsupported or incomplete config").size(), nodes.size() - 2);
    // The summary keeps the type as the record spelled it, whereas the transport message below
    // shows XHTTP in lower case.
    EXPECT_EQ(logs.lines_containing("id=Some(\"wg\") type=Some(\"WireGuard\")").size(), 1u);
    EXPECT_EQ(logs.lines_containing("id=None type=Some(\"socks\")").size(), 2u);  // blank and numeric ids
    EXPECT_EQ(logs.lines_containing("expected 16 bytes, got 32 bytes").size(), 1u);
    EXPECT_EQ(logs.lines_containing("unsupported transport: 'xhttp'").size(), 1u);
    EXPECT_EQ(logs.lines_containing("Skipping node 'reality-nokey': REALITY public key").size(), 1u);
    EXPECT_EQ(logs.lines_containing("Skipping node 'reality-sid': REALITY short id").size(), 1u);
    EXPECT_EQ(logs.lines_containing("Skipping node 'ss-rc4': unsupported Shadowsocks method 'rc4'").size(), 1u);
    // Shadowsocks method names are matched with case, so the upper-case spelling is refused even
    // though the lower-case method is known.
    EXPECT_EQ(logs.lines_containing("Skipping node 'ss-2022-upper': unsupported Shadowsocks method").size(), 1u);
    // The user part counts as a key as well: "short" has 5 bytes, while this method needs 32.
    EXPECT_EQ(logs.lines_containing("Skipping node 'ss-2022-shortuser': Shadowsocks 2022 key of 5 bytes, expected 32").size(), 1u);
    EXPECT_EQ(logs.lines_containing("Skipping node 'vmess-header-none': a transport without a type").size(), 1u);
    // For duplicate ids the first record wins, so the type is socks and not http.
    EXPECT_EQ(outbound(r.doc, "good")["type"], "socks");
    // Port text is trimmed and cut to an integer, so " 443.9 " becomes 443, while 0, 70000 and
    // "abc" cause the node to be skipped.
    EXPECT_EQ(outbound(r.doc, "port-ok")["server_port"], 443);
    // The node called "direct" must not displace the built-in outbound with that tag, which other
    // groups refer to.
    EXPECT_EQ(outbound(r.doc, "direct")["type"], "direct");
    // node_count is the number of records in the package, including the skipped ones.
    EXPECT_EQ(r.result.node_count, nodes.size());
}

TEST(RenderSteps, DefaultNodeResolverAgreesWithTheRenderedSelectors) {
    // The selected node cannot be built: both the resolver and the configuration
    // fall back to the first node that can.
    json nodes = json::array({node("z-broken", "vless", {{"network", "xhttp"}}), node("m", "socks"), node("a", "http")});
    json login = login_with_nodes(nodes);
    auto choice = singbox::resolve_default_node(login, std::nullopt, std::string("z-broken"));
    ASSERT_TRUE(choice.node_tag);
    EXPECT_EQ(*choice.node_tag, "m");
    singbox::RenderSelection sel;
    // Global mode makes the resolved node the default of selectorMain. In smart mode the default
    // would be auto, and a disagreement with the resolver would stay hidden.
    sel.mode_key = "mode.global";
    sel.node_id = "z-broken";
    auto r = render(login, {}, sel);
    EXPECT_EQ(outbound(r.doc, "selectorMain")["default"], "m");
    EXPECT_EQ(r.result.node_tag, std::optional<std::string>("m"));
    // The sole node uses a reserved tag, so it cannot be built and the resolver reports no node at
    // all.
    EXPECT_FALSE(singbox::resolve_default_node(login_with_nodes(json::array({node("direct", "socks")})), std::nullopt, std::nullopt).node_tag);
}

TEST(RenderSteps, FinalSectionsAndOutputFormat) {
    json t = minimal_template();
    // A route of the wrong type is replaced by an object, so the sections added later have
    // somewhere to go.
    t["route"] = "not an object";
    t["log"] = {{"timestamp", true}};
    // The secret must be overwritten by the option, while default_mode, which the renderer does
    // not set, has to be carried over.
    t["experimental"] = {{"clash_api", {{"secret", "old"}, {"default_mode", "rule"}}}};
    t["route_rules_legacy"] = json::array();
    singbox::RenderSettings s;
    s.diagnostic_debug_enabled = true;
    TempDir data("ravu2-render");
    auto options = test_options(data.path());
    options.clash_api_external_controller = "   ";
    options.clash_api_secret = " s3 ";
    // The package sid " 17.9 " goes through the same trimming and truncation as in package choice
    // and ends up as product_sid 17.
    auto r = render(login_with_nodes(json::array(), " 17.9 "), s, {}, t, options);
    EXPECT_EQ(r.doc["route"]["rules"][0], json::parse(R"({"domain":["127.0.0.1"],"outbound":"direct"})"));
    EXPECT_EQ(value_at(r.doc, "/route/find_process"), true);
    EXPECT_EQ(value_at(r.doc, "/route/auto_detect_interface"), true);
    EXPECT_EQ(r.doc["experimental"]["clash_api"], json::parse(R"({"default_mode":"rule","external_controller":"127.0.0.1:16756","secret":"s3"})"));
    EXPECT_EQ(r.doc["experimental"]["cache_file"]["path"], (data.path() / "sing-box/cache/cache.db").string());
    EXPECT_EQ(r.doc["log"], json::parse(R"({"level":"debug","timestamp":true})"));
    EXPECT_EQ(r.result.product_sid, std::optional<std::int64_t>(17));
    // Two-space indent, keys in byte order, one final newline.
    const std::string& text = r.result.config_text;
    // The parser stores object keys sorted, so dumping the parsed text again reproduces it only if
    // the renderer already wrote sorted keys with this indent.
    EXPECT_EQ(text, json::parse(text).dump(2) + "\n");
    EXPECT_NE(text.find("\n  \"dns\": {\n    \"servers\": ["), std::string::npos);
    EXPECT_LT(text.find("\"default\""), text.find("\"outbounds\": [\n        \"auto\""));
    EXPECT_NE(text.back(), ' ');
    // Together with the round trip above, this pins the ending to exactly one newline.
    EXPECT_NE(text.substr(text.size() - 2), "\n\n");
}

TEST(RenderSteps, LegacyRuleKeyIsRemovedAndNodeOrderIsById) {
    json t = minimal_template();
    // One rule carries the legacy key next to a normal one, so only that key may go. The plain
    // string shows that a rule which is not an object passes through unchanged.
    t["route"]["rules"] = json::parse(R"([{"override_destination":true,"outbound":"direct"},"text"])");
    // "a" is a prefix of "a1", so plain string order gives a, a1, b, the reverse of the login
    // order.
    json nodes = json::array({node("b", "socks"), node("a1", "socks"), node("a", "socks")});
    auto r = render(login_with_nodes(nodes), {}, {}, t);
    EXPECT_EQ(r.doc["route"]["rules"][1], json::parse(R"({"outbound":"direct"})"));
    EXPECT_EQ(r.doc["route"]["rules"][2], "text");
    std::vector<std::string> order;
    // Filtering by type leaves out the template's outbounds and the selector groups, so the list
    // holds just the three nodes in emitted order.
    for (const auto& ob : r.doc["outbounds"])
        if (ob["type"] == "socks") order.push_back(ob["tag"]);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a1", "b"}));
    EXPECT_EQ(outbound(r.doc, "a")["domain_resolver"], "dns_resolver");
}
