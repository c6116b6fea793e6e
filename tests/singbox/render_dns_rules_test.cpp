// DNS settings, rule sets, custom rule files and the proxy chain on the shipped
// templates and small fixtures; every configuration produced must satisfy the engine.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "core/text.hpp"
#include "singbox/render_steps.hpp"
#include "support/engine.hpp"
#include "support/log_capture.hpp"
#include "warp/warp_account.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Renders a single SOCKS node on the shipped template of the given region. The region argument
// only picks the template; the region in the settings is separate, and a test that needs it has to
// set it too. Callers must check both the result and the optional inside it.
Result<std::optional<singbox::RuntimeConfigBuildResult>> render_region(const std::string& region, const singbox::RenderSettings& s,
                                                                       const std::filesystem::path& data,
                                                                       singbox::RenderSelection sel = {}) {
    return singbox::render_runtime_config_from_template(login_with_nodes(json::array({node("n1", "socks")})), s, sel,
                                                        shipped_template(region), test_options(data));
}

}  // namespace

// An address the engine refuses is reported with its message; stored, it renders with the
// default server instead (see below), so only a template problem ends the render.
TEST(RenderDns, SettingsTableGivesTheExactErrorOrAnAcceptedConfiguration) {
    struct Case {
        std::string proxy, direct;
        // For a refused address this is the parser's code, not the render's, because the render
        // still succeeds. Only the bootstrap code is expected from the render itself.
        std::string error;  // "" when the render must succeed
        std::string message;
    };
    const Case cases[] = {
        {"8.8.8.8", "223.5.5.5", "", ""},
        {"8.8.8.8:5353", "[2001:db8::1]:53", "", ""},
        {"2001:db8::1", "", "", ""},
        {"dns.example.com", "", "", ""},  // resolved through dns_resolver
        {"https://dns.example.com/q?a=1", "https://doh.example.net", "", ""},  // bootstrap from the template's IP resolver
        {"https://1.1.1.1:8443/dns-query", "  ", "", ""},
        {"   ", "9.9.9.9:53", "", ""},
        {"no such resolver!", "", "SINGBOX_DNS_INVALID", "DNS address host is invalid"},  // the engine would refuse it
        {"http://1.1.1.1/dns-query", "", "SINGBOX_DNS_INVALID", "Unsupported DNS scheme; use https:// for DoH or a plain host/IP for UDP"},
        {"", "http://223.5.5.5/dns-query", "SINGBOX_DNS_INVALID", "Unsupported DNS scheme; use https:// for DoH or a plain host/IP for UDP"},
        {"HTTPS://1.1.1.1", "", "SINGBOX_DNS_INVALID", "Unsupported DNS scheme; use https:// for DoH or a plain host/IP for UDP"},
        {"tls://1.1.1.1", "", "SINGBOX_DNS_INVALID", "Unsupported DNS scheme; use https:// for DoH or a plain host/IP for UDP"},
        {"1.1.1.1:0", "", "SINGBOX_DNS_INVALID", "Invalid DNS port: 0"},
        {"1.1.1.1:65536", "", "SINGBOX_DNS_INVALID", "Invalid DNS port: 65536"},
        {"1.1.1.1:", "", "SINGBOX_DNS_INVALID", "Invalid DNS port: "},
        {"1.1.1.1:x", "", "SINGBOX_DNS_INVALID", "Invalid DNS port: x"},
        {"[2001:db8::1", "", "SINGBOX_DNS_INVALID", "DNS address has an unclosed IPv6 bracket"},
        {"[]:53", "", "SINGBOX_DNS_INVALID", "DNS address host is empty"},
        {":53", "", "SINGBOX_DNS_INVALID", "DNS address host is empty"},
        {"[::1]x", "", "SINGBOX_DNS_INVALID", "DNS address has invalid characters after IPv6 bracket"},
        {"https://", "", "SINGBOX_DNS_INVALID", "Invalid DNS URL: empty host"},
        // The URL parser keeps a backslash in the path and refuses blanks and control characters for
        // reasons of its own; each is refused with one message.
        {"https://1.1.1.1/dns\\query", "", "SINGBOX_DNS_INVALID", "Invalid DNS URL: spaces, control characters and backslashes are not allowed"},
        {"https://1.1.1.1/dns query", "", "SINGBOX_DNS_INVALID", "Invalid DNS URL: spaces, control characters and backslashes are not allowed"},
        {"https://1.1.1.1/dns\x7fquery", "", "SINGBOX_DNS_INVALID", "Invalid DNS URL: spaces, control characters and backslashes are not allowed"},
        {"", "dns.example.com", "SINGBOX_DIRECT_DNS_BOOTSTRAP_MISSING",
         "customDirectDns is a domain but no IP-based bootstrap resolver is available in template"},
    };
    TempDir data("ravu2-render");
    for (const auto& c : cases) {
        SCOPED_TRACE("proxy=" + c.proxy + " direct=" + c.direct);
        singbox::RenderSettings s;
        s.custom_proxy_dns = c.proxy;
        s.custom_direct_dns = c.direct;
        // The bootstrap case needs a direct resolver given by name in the template.
        json tmpl = shipped_template("iran");
        // Giving the template's resolver a name instead of an IP leaves nothing that could look up
        // the custom direct server's own name. The template is loaded again for each case, so this
        // change does not reach the others.
        if (c.error == "SINGBOX_DIRECT_DNS_BOOTSTRAP_MISSING")
            for (auto& srv : tmpl["dns"]["servers"])
                if (srv["tag"] == "dns_resolver") srv["server"] = "resolver.example.net";
        // The render runs for every row, including those with a refused address, because these
        // have to give a working configuration too.
        auto r = singbox::render_runtime_config_from_template(login_with_nodes(json::array({node("n1", "socks")})), s, {}, tmpl,
                                                              test_options(data.path()));
        if (c.error == "SINGBOX_DNS_INVALID") {
            // The proxy address is parsed unless it is the empty string, so a row that tests a
            // refused direct address must leave the proxy field fully empty. There is no early
            // exit in this branch: the render result is still checked below.
            auto parsed = singbox::parse_dns_address(c.proxy.empty() ? c.direct : c.proxy);
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().code, c.error);
            EXPECT_EQ(parsed.error().message, c.message);
        } else if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().code, c.error);
            EXPECT_EQ(r.error().message, c.message);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        if (c.error.empty()) {
            // Taken as given: a refused one would have rendered with the default server.
            auto given = [](const std::string& text) { return trim(text).empty() ? std::nullopt : std::optional(trim(text)); };
            EXPECT_EQ((*r)->proxy_dns, given(c.proxy));
            EXPECT_EQ((*r)->direct_dns, given(c.direct));
        }
        EXPECT_EQ(engine_check((*r)->config_text), "") << (*r)->config_text;
    }
}

// Addresses stored by an earlier version, before they were checked on saving: the engine would
// refuse each one and no start would succeed. The build's default server takes its place.
TEST(RenderDns, AStoredAddressTheEngineRefusesRendersWithTheDefaultServerAndOneWarning) {
    TempDir data("ravu2-render");
    // The capture has to exist before the first render, since the single warning is written there.
    LogCapture logs;
    singbox::RenderSettings s;
    s.custom_proxy_dns = "999.1.1.1";
    s.custom_direct_dns = "https://1.1.1.1/dns query";
    for (int render = 0; render < 3; ++render) {
        auto r = render_region("russia", s, data.path());
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().message);
        // The result reports the address that was really used, not the stored one, so callers see
        // the replacement.
        EXPECT_EQ((*r)->proxy_dns, std::optional<std::string>("https://127.0.0.1/dns-query"));
        EXPECT_EQ((*r)->direct_dns, std::optional<std::string>("https://127.0.0.2/dns-query"));
        const json doc = json::parse((*r)->config_text);
        // The proxy address ends up in the server tagged dns_secure and the direct address in
        // dns_resolver. Different defaults for the two make a mix-up visible.
        EXPECT_EQ(value_at(tagged(value_at(doc, "/dns/servers"), "dns_secure"), "/server"), "127.0.0.1");
        EXPECT_EQ(value_at(tagged(value_at(doc, "/dns/servers"), "dns_resolver"), "/server"), "127.0.0.2");
        EXPECT_EQ((*r)->config_text.find("999.1.1.1"), std::string::npos);
        // The settings do not change between the three renders, so one engine check is enough. The
        // other rounds are there to count warnings.
        if (render == 0) {
            EXPECT_EQ(engine_check((*r)->config_text), "") << (*r)->config_text;
        }
    }
    // Written once per stored value, not on every render.
    EXPECT_EQ(logs.lines_containing(R"(Stored customProxyDns "999.1.1.1" is not a usable DNS address)").size(), 1u);
    EXPECT_EQ(logs.lines_containing(R"(Stored customDirectDns "https://1.1.1.1/dns query" is not a usable DNS address)").size(), 1u);
    // The memory of what was warned about goes by value and not just by setting. A new bad value
    // for the same setting therefore gets one line of its own.
    s.custom_proxy_dns = "300.0.0.1";
    ASSERT_TRUE(render_region("russia", s, data.path()));
    EXPECT_EQ(logs.lines_containing(R"(Stored customProxyDns "300.0.0.1")").size(), 1u);
}

// The choice itself, without the log: what renders, and what is reported about a refused value.
TEST(RenderDns, AStoredAddressIsTakenTrimmedOrReplacedByAUsableDefault) {
    struct Case {
        const char* stored;
        // Names the build's default to fall back on. A key without a value stands for a build that
        // has no default.
        const char* default_key;
        std::optional<std::string> address;
        bool refused;
    };
    const Case cases[] = {
        {" 8.8.8.8:53 ", "defaultProxyDns", "8.8.8.8:53", false},
        {"   ", "defaultProxyDns", std::nullopt, false},
        {"999.1.1.1", "defaultProxyDns", "https://127.0.0.1/dns-query", true},
        {" https://x y ", "defaultDirectDns", "https://127.0.0.2/dns-query", true},
        // No usable default: the template's own server stays.
        {"999.1.1.1", "noSuchDefault", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.default_key);
        // The first argument is passed as the proxy setting even in the row with the direct
        // default. It comes back as the key in the refusal, whereas the third argument decides the
        // replacement.
        const auto choice = singbox::choose_dns_setting("customProxyDns", c.stored, c.default_key);
        EXPECT_EQ(choice.address, c.address);
        // This must be an assertion that ends the test, because the lines below read the refusal
        // without checking it again.
        ASSERT_EQ(choice.refused.has_value(), c.refused);
        if (!c.refused) continue;
        EXPECT_EQ(choice.refused->key, "customProxyDns");
        EXPECT_EQ(choice.refused->stored, trim(c.stored));
        // The reason must be the parser's own message for the trimmed text, so the log and the
        // settings dialog can give the same explanation.
        EXPECT_EQ(choice.refused->reason, singbox::parse_dns_address(trim(c.stored)).error().message);
        EXPECT_EQ(choice.refused->fallback, c.address);
    }
}

TEST(RenderDns, ParsedAddresses) {
    // One input covers four rules: outer blanks are cut, the host becomes lower case, port 443 is
    // dropped as the default for https, and a missing path becomes "/dns-query".
    auto p = singbox::parse_dns_address(" https://Dns.Example.com:443 ");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->server_type, "https");
    EXPECT_EQ(p->server, "dns.example.com");
    EXPECT_FALSE(p->port);
    EXPECT_EQ(p->path, std::optional<std::string>("/dns-query"));
    // A port other than the default is kept, and the query stays part of the path, so "/q?a=1" is
    // not cut at the question mark.
    p = singbox::parse_dns_address("https://1.1.1.1:8443/q?a=1");
    EXPECT_EQ(p->port, std::optional<std::uint16_t>(8443));
    EXPECT_EQ(p->path, std::optional<std::string>("/q?a=1"));
    // The brackets only separate the address from the port. They are not part of the server value.
    p = singbox::parse_dns_address("[2001:db8::1]:53");
    EXPECT_EQ(p->server, "2001:db8::1");
    EXPECT_EQ(p->port, std::optional<std::uint16_t>(53));
    // Several colons without being a literal: the whole text is the host, which the engine cannot use.
    EXPECT_EQ(singbox::parse_dns_address("fe80::1%eth0").error().message, "DNS address host is invalid");
}

// The settings dialog checks addresses with the same table before they are saved.
TEST(RenderDns, AddressFormsAgreeWithTheSettingsDialog) {
    const json forms = json::parse(read_file(std::filesystem::path(source_dir()) / "ui/src/main/views/settings/dnsAddressForms.json"));
    // An empty or badly shortened table would let the loop pass without testing anything, so a
    // minimum size is required first.
    ASSERT_GT(forms.at("cases").size(), 10u);
    for (const auto& c : forms.at("cases")) {
        // Each case is a pair: the address, then whether it is accepted. Only acceptance is
        // compared here, not the message.
        const std::string address = c.at(0).get<std::string>();
        EXPECT_EQ(singbox::parse_dns_address(address).has_value(), c.at(1).get<bool>()) << address;
    }
}

TEST(RenderDns, SecureRulesFollowRouteRulesAimedAtTheMainSelector) {
    // The fixture has two servers with the tag dns_secure, and rule sets given both as a string
    // and as a list. The outbound of the last route rule is a list too, so both forms have to be
    // understood.
    json doc = json::parse(R"({
      "dns": {"servers": [{"tag":"dns_secure","type":"udp","server":"1.1.1.1"},{"tag":"second","type":"udp","server":"8.8.8.8"},
                          {"tag":"dns_secure","type":"udp","server":"1.0.0.1"}],
              "rules": [{"rule_set":"X","server":"dns_resolver"},{"rule_set":["B"],"server":"dns_secure"}]},
      "route": {"rules": [{"rule_set":["A","B"],"outbound":"selectorMain"},{"rule_set":"C","outbound":"direct"},
                          {"rule_set":"A","outbound":["selectorMain","auto"]}]}
    })");
    ASSERT_TRUE(singbox::apply_secure_dns(doc, std::string("dns.example.com")));
    // A and B are the rule sets sent to the main selector. B already has a secure rule, so only A
    // gets a new one, and just once although two route rules name it. C goes direct and gets none.
    // The secure rules move ahead of the rule for X, since the first match decides.
    EXPECT_EQ(doc["dns"]["rules"], json::parse(R"([{"rule_set":["B"],"server":"dns_secure"},{"rule_set":"A","server":"dns_secure"},
                                                   {"rule_set":"X","server":"dns_resolver"}])"));
    EXPECT_EQ(doc["dns"]["servers"].size(), 2u);  // one dns_secure, first
    // The new server is given by name and needs another server to look that name up. The remaining
    // one, "second", has an IP address and is chosen.
    EXPECT_EQ(doc["dns"]["servers"][0]["domain_resolver"], "second");
    // Here dns_secure is the only server. It cannot look up its own name, so the call has to fail
    // instead of leaving a server that can never be reached.
    json none = json::parse(R"({"dns":{"servers":[{"tag":"dns_secure"}]}})");
    auto err = singbox::apply_secure_dns(none, std::string("dns.example.com"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, "SINGBOX_SECURE_DNS_RESOLVER_MISSING");
}

TEST(RenderRuleSets, SeedCopiesAreUsedUntilADownloadReplacesThemAndMissingFilesAreLeftOut) {
    TempDir data("ravu2-render");
    singbox::RenderSettings s;
    s.usage_region = "russia";
    auto first = render_region("russia", s, data.path());
    ASSERT_TRUE(first && *first);
    const json doc = json::parse((*first)->config_text);
    const std::filesystem::path rules = data.path() / "sing-box/rules";
    const json sets = value_at(doc, "/route/rule_set");
    // Without this check an empty list would skip the loop below and the test would pass for
    // nothing.
    ASSERT_FALSE(sets.empty());
    for (const auto& rs : sets) {
        // The type has to be local and the download fields must be gone, as a local rule set is
        // read from its path and has no use for them.
        EXPECT_EQ(value_at(rs, "/type"), "local");
        EXPECT_FALSE(rs.contains("url"));
        EXPECT_FALSE(rs.contains("download_detour"));
        const json path_value = value_at(rs, "/path");
        if (!path_value.is_string()) continue;
        const std::filesystem::path path = path_value.get<std::string>();
        // The file in the data directory must equal the shipped one byte for byte, which shows
        // that the render put the seed copy there.
        EXPECT_EQ(read_file(path), read_file(built_resource_dir() / "sing-box/rules" / path.filename()));
    }
    // A downloaded copy stays in place.
    write_file(rules / "ravu2-ads.srs", "downloaded");
    // The placeholder text is not a real rule set, so this render is only used to see that the
    // file survives. The engine is not asked to check it.
    ASSERT_TRUE(render_region("russia", s, data.path()));
    EXPECT_EQ(read_file(rules / "ravu2-ads.srs"), "downloaded");

    // A rule set that is neither downloaded nor shipped: left out with the rules that only name it.
    json tmpl = shipped_template("other");
    // One unavailable set is named in three ways: alone in a list, in a list beside a set that
    // exists, and as a plain string in a DNS rule. The first and third rules must disappear, while
    // the second must lose just that name.
    tmpl["route"]["rule_set"].push_back({{"type", "remote"}, {"tag", "nowhere"}, {"format", "binary"}, {"url", "https://x.invalid/nowhere.srs"}});
    tmpl["route"]["rules"].push_back({{"rule_set", json::array({"nowhere"})}, {"outbound", "block"}});
    tmpl["route"]["rules"].push_back({{"rule_set", json::array({"nowhere", "ravu2-ads"})}, {"outbound", "block"}});
    tmpl["dns"]["rules"].push_back({{"rule_set", "nowhere"}, {"server", "dns_proxy"}});
    // A fresh directory keeps the placeholder file written above out of this render, whose output
    // does go through the engine's check. The login has no nodes, and the render must still
    // succeed.
    TempDir data2("ravu2-render");
    auto r = singbox::render_runtime_config_from_template(login_with_nodes(json::array()), {}, {}, tmpl, test_options(data2.path()));
    ASSERT_TRUE(r && *r);
    const json out = json::parse((*r)->config_text);
    for (const auto& rs : value_at(out, "/route/rule_set")) EXPECT_NE(rs.value("tag", ""), "nowhere");
    EXPECT_EQ((*r)->config_text.find("\"nowhere\""), std::string::npos);
    const json route_rules = value_at(out, "/route/rules");
    ASSERT_FALSE(route_rules.empty());
    // The mixed rule was added last and stays last, now with "ravu2-ads" alone. A rule left with
    // an empty list would no longer say what it should match.
    EXPECT_EQ(route_rules.back(), json::parse(R"({"rule_set":["ravu2-ads"],"outbound":"block"})"));
    EXPECT_EQ(engine_check((*r)->config_text), "");
}

TEST(RenderRuleSets, CustomRuleFilesBecomeRouteAndDnsRules) {
    TempDir data("ravu2-render");
    const auto dir = data.path() / "sing-box/rules";
    std::filesystem::create_directories(dir);
    // The lines cover a comment, a blank line, a Windows line ending and an empty value, which is
    // dropped. A line without a prefix is a suffix rule. Prefixes are matched by exact case, so
    // "Domain:Upper.example" has no known prefix and is kept whole as a suffix.
    write_file(dir / "block.txt", "# comment\n\ndomain:ads.example\r\nplain.example\nkeyword:track\ncidr:10.9.0.0/16\nsuffix:evil.example\n"
                                  "domain:\nDomain:Upper.example\ncidr:300.1.1.1/8\ncidr:10.0.0.0/40\n");
    // A hash sign starts a comment only at the beginning of a line. Here it is part of the value,
    // so the suffix keeps " # note".
    write_file(dir / "proxy.txt", "suffix:proxied.example # note\n");
    // The third line is not valid UTF-8. Lines before it are used, but the one after it appears in
    // no rule below, so reading ends at that point.
    write_file(dir / "direct.txt", "cidr:192.168.50.0/24\nok.example\n\xff\xfe\nafter.invalid-utf8\n");
    singbox::RenderSettings s;
    s.custom_rules_enabled = true;
    auto r = render_region("other", s, data.path());
    ASSERT_TRUE(r && *r);
    const json doc = json::parse((*r)->config_text);
    EXPECT_EQ(value_at(doc, "/route/rules/0/domain"), json::array({"127.0.0.1"}));  // the device-report rule stays first
    // The files come in the order block, proxy, direct, so a block rule wins when a name is in
    // several files. Within a file the order is domain, suffix, keyword, CIDR, and a kind without
    // entries adds no rule.
    EXPECT_EQ(value_at(doc, "/route/rules/1"), json::parse(R"({"domain":["ads.example"],"outbound":"block"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/2"), json::parse(R"({"domain_suffix":["plain.example","evil.example","Domain:Upper.example"],"outbound":"block"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/3"), json::parse(R"({"domain_keyword":["track"],"outbound":"block"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/4"), json::parse(R"({"ip_cidr":["10.9.0.0/16"],"outbound":"block"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/5"), json::parse(R"({"domain_suffix":["proxied.example # note"],"outbound":"selectorMain"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/6"), json::parse(R"({"domain_suffix":["ok.example"],"outbound":"direct"})"));
    EXPECT_EQ(value_at(doc, "/route/rules/7"), json::parse(R"({"ip_cidr":["192.168.50.0/24"],"outbound":"direct"})"));
    // CIDR entries match addresses and get no DNS rule, so the numbering differs from the route
    // rules. The block file gives rules 0 to 2, the proxy file rule 3 and the direct file rule 4.
    EXPECT_EQ(value_at(doc, "/dns/rules/0"), json::parse(R"({"domain":["ads.example"],"server":"dns_proxy"})"));
    EXPECT_EQ(value_at(doc, "/dns/rules/3"), json::parse(R"({"domain_suffix":["proxied.example # note"],"server":"dns_proxy"})"));
    EXPECT_EQ(value_at(doc, "/dns/rules/4"), json::parse(R"({"domain_suffix":["ok.example"],"server":"dns_resolver"})"));
    EXPECT_EQ(engine_check((*r)->config_text), "");

    // Values the engine would refuse are skipped with the file and line named.
    LogCapture logs;
    // The file is read again by itself because the render above already logged the same two lines.
    // The capture starts after that render, so each count is exactly one.
    auto items = singbox::read_custom_rule_items(dir / "block.txt");
    EXPECT_EQ(items.cidrs, std::vector<std::string>{"10.9.0.0/16"});
    EXPECT_EQ(logs.lines_containing("block.txt line 10: invalid CIDR").size(), 1u);
    EXPECT_EQ(logs.lines_containing("block.txt line 11: invalid CIDR").size(), 1u);
}

TEST(RenderChain, CustomAndWarpExits) {
    TempDir data("ravu2-render");
    singbox::RenderSelection global;
    global.mode_key = "mode.global";
    {
        singbox::RenderSettings s;
        // The blanks and capital letters are there on purpose: both values must be trimmed, and
        // the protocol must also be matched without regard to case. Port 0 means that none was set
        // and becomes 1080 below.
        s.proxy_chain_mode = " custom ";
        s.proxy_chain_custom_protocol = " HTTPS ";
        s.proxy_chain_custom_server = "proxy.example.net";
        s.proxy_chain_custom_port = 0;
        auto r = render_region("mainland-china", s, data.path(), global);
        ASSERT_TRUE(r && *r);
        const json doc = json::parse((*r)->config_text);
        // HTTPS is not an outbound type of its own here: it becomes type http with TLS switched on
        // and the server as the TLS name. The detour through selectorMain makes the chain's
        // connection leave through the chosen node.
        EXPECT_EQ(tagged(value_at(doc, "/outbounds"), "proxy-chain-out"), json::parse(R"({"type":"http","tag":"proxy-chain-out","server":"proxy.example.net",
                  "server_port":1080,"tls":{"enabled":true,"server_name":"proxy.example.net"},"detour":"selectorMain","domain_resolver":"dns_resolver"})"));
        EXPECT_EQ(value_at(tagged(value_at(doc, "/outbounds"), "selectorOther"), "/default"), "proxy-chain-out");
        EXPECT_EQ(value_at(doc, "/route/rules/0"), json::parse(R"({"domain":["127.0.0.1"],"outbound":"direct"})"));
        // The chain server's own name gets a direct route and a direct lookup. These rules stand
        // near the top, so that no later rule can send the name through the chain that first has
        // to be reached.
        EXPECT_EQ(value_at(doc, "/route/rules/1"), json::parse(R"({"domain":["proxy.example.net"],"outbound":"direct"})"));
        EXPECT_EQ(value_at(doc, "/dns/rules/0"), json::parse(R"({"domain":["proxy.example.net"],"server":"dns_resolver"})"));
        // With a chain active, no rule may send traffic straight to selectorMain, as it would skip
        // the chain. The detour above uses another key and is not matched. The search text has one
        // blank after the colon, so it depends on how the encoder sets out its output.
        EXPECT_EQ((*r)->config_text.find("\"outbound\": \"selectorMain\""), std::string::npos);
        EXPECT_EQ(engine_check((*r)->config_text), "");
    }
    {
        // A Shadowsocks chain the engine would refuse fails the render with the reason;
        // a usable one passes the engine's check.
        struct Case {
            const char* password;
            const char* method;
            const char* reason;  // empty: renders
        };
        // The password is checked before the method, so the row with both empty reports the
        // password. The 2022 method takes a base64 key, which "pw" is not, while the older method
        // in the last row accepts it as a password. The blanks around that method have to be
        // trimmed.
        for (const Case& c : {Case{"", "", "empty Shadowsocks password"}, Case{"pw", "rc4", "unsupported Shadowsocks method 'rc4'"},
                              Case{"pw", "2022-blake3-aes-128-gcm", "Shadowsocks 2022 key is not base64"},
                              Case{"pw", " chacha20-ietf-poly1305 ", ""}}) {
            SCOPED_TRACE(std::string(c.password) + "/" + c.method);
            singbox::RenderSettings s;
            s.proxy_chain_mode = "custom";
            s.proxy_chain_custom_protocol = "ss";
            s.proxy_chain_custom_server = "127.0.0.1";
            s.proxy_chain_custom_password = c.password;
            s.proxy_chain_custom_method = c.method;
            auto r = render_region("other", s, data.path(), global);
            if (std::string(c.reason).empty()) {
                ASSERT_TRUE(r && *r) << r.error().message;
                EXPECT_EQ(engine_check((*r)->config_text), "");
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, "PROXY_CHAIN_CUSTOM_INVALID");
            // All failures share one error code, so the details have to match exactly: they alone
            // tell the user what to correct.
            EXPECT_EQ(r.error().details, (json{{"reason", c.reason}}));
        }
    }
    {
        // WARP without an account fails the render; with one it passes the engine's check.
        singbox::RenderSettings s;
        s.proxy_chain_mode = "warp";
        // No account has been saved in this data directory yet, so this call must come before the
        // save below. A missing account is an error and the render does not quietly leave out the
        // chain.
        auto none = render_region("other", s, data.path(), global);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().code, "WARP_ACCOUNT_UNAVAILABLE");
        EXPECT_EQ(none.error().message, "Cloudflare WARP registration did not complete. Check your connection and try again.");
        const auto account = registered_warp_account({1, 2, 3});
        // The account is saved in the directory that the render options point to. The next render
        // finds it there, with no other change to the settings.
        ASSERT_TRUE(warp::save_warp_account(data.path(), account));
        auto r = render_region("other", s, data.path(), global);
        ASSERT_TRUE(r && *r) << r.error().message;
        const json doc = json::parse((*r)->config_text);
        EXPECT_EQ(value_at(doc, "/endpoints/0/peers/0/address"), "192.0.2.1");
        EXPECT_EQ(value_at(doc, "/endpoints/0/peers/0/port"), 2408);
        // These are the three numbers given to the account above, carried through saving and
        // loading into the peer in their original order.
        EXPECT_EQ(value_at(doc, "/endpoints/0/peers/0/reserved"), json::array({1, 2, 3}));
        // Each address is written with a full-length prefix, 32 bits for IPv4 and 128 for IPv6, so
        // it covers a single host.
        EXPECT_EQ(value_at(doc, "/endpoints/0/address"), json::array({"172.16.0.2/32", "2606:4700:110:8a36:df92:102a:9602:fa18/128"}));
        EXPECT_EQ(engine_check((*r)->config_text), "");
    }
}
