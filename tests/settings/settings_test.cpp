/*
 * Pins the settings record: its defaults, its two serialised forms, the rules for single fields,
 * and how whole records and patches are read. The field rules take a pointer and a fallback, and
 * return the fallback for a missing or unacceptable value. A stored record falls back to the
 * defaults, a patch to the record it is merged into. Comparing two records then yields the keys
 * that matter to the engine.
 */
#include <gtest/gtest.h>

#include "settings/settings.hpp"

using namespace ravu2;
using namespace ravu2::settings;

TEST(SettingsDefaults, ValuesAndSerialisedForms) {
    Settings d = default_settings();
    EXPECT_EQ(d.language, "");
    EXPECT_TRUE(d.discord_presence_enabled);
    EXPECT_EQ(d.mixed_port, 20808);
    EXPECT_EQ(d.proxy_chain_custom_port, 1080);
    EXPECT_FALSE(d.custom_proxy_dns.empty());
    EXPECT_FALSE(d.custom_direct_dns.empty());
    json j = to_json(d);
    EXPECT_EQ(j.size(), 30u);
    // Counting the flags that are on catches a boolean default switched on by mistake, even in a
    // field this test does not name. The one expected is the Discord presence flag checked above.
    int true_flags = 0;
    for (auto& [k, v] : j.items())
        if (v.is_boolean() && v.get<bool>()) ++true_flags;
    EXPECT_EQ(true_flags, 1);
    // Direct text keeps the record's order; a JSON value sorts.
    EXPECT_EQ(to_compact_text(d).rfind("{\"language\":\"\",\"theme\":\"system\",\"themeColor\":\"brand\",", 0), 0u);
    EXPECT_EQ(j.dump().rfind("{\"adBlockPrimaryEnabled\":false,", 0), 0u);
    // Parsed as ordered_json so that back() is the key written last; plain json would give the
    // alphabetically last key instead.
    EXPECT_EQ(ordered_json::parse(to_compact_text(d)).back(), "aes-256-gcm");
}

TEST(SettingsNormalisers, ChoiceRules) {
    struct Case {
        std::string (*rule)(const json*, const std::string&);
        json input;
        std::string expected;
    };
    // No rule accepts this text as a choice, so getting it back proves the input was refused. That
    // separates the empty locale, which is a valid value and returns "", from a refusal. Case is
    // not simply ignored either: ru-ru becomes ru-RU, yet EN-US is refused.
    const std::string fb = "FALLBACK";
    for (const auto& c : std::vector<Case>{
             {normalize_locale, "zh-hans-cn", "zh-CN"},
             {normalize_locale, "zh-Hans", fb},
             {normalize_locale, "", ""},
             {normalize_locale, 5, fb},
             {normalize_locale, "en", "en-US"},
             {normalize_locale, "ru-ru", "ru-RU"},
             {normalize_locale, "EN-US", fb},
             {normalize_locale, " en", fb},
             {normalize_proxy_chain_protocol, "ss", "shadowsocks"},
             {normalize_proxy_chain_protocol, "socks", "socks5"},
             {normalize_proxy_chain_protocol, "SOCKS5", fb},
             {normalize_proxy_chain_protocol, "https", "https"},
             {normalize_theme_color, "color8", fb},
             {normalize_theme_color, "Brand", fb},
             {normalize_theme_color, "color7", "color7"},
             {normalize_usage_region, "iran", "iran"},
             {normalize_usage_region, nullptr, fb},
         }) {
        EXPECT_EQ(c.rule(&c.input, fb), c.expected) << c.input.dump();
    }
    // A null pointer means the key is absent, which is a different input from the JSON null in the
    // last row above; both end at the fallback.
    EXPECT_EQ(normalize_locale(nullptr, fb), fb);
}

TEST(SettingsNormalisers, StringList) {
    std::vector<std::string> fb{"keep"};
    // Items are judged one by one: " a " is trimmed, the empty text and the 5 are dropped, and the
    // second a stays because duplicates are kept.
    json mixed = json::array({" a ", "", 5, "b", "a"});
    EXPECT_EQ(normalize_string_list(&mixed, fb), (std::vector<std::string>{"a", "b", "a"}));
    // An empty array is a real value that empties the list, whereas text is not split at commas
    // and leaves the fallback in place.
    json empty = json::array();
    EXPECT_TRUE(normalize_string_list(&empty, fb).empty());
    json comma = "a,b";
    EXPECT_EQ(normalize_string_list(&comma, fb), fb);
    EXPECT_EQ(normalize_string_list(nullptr, fb), fb);
}

TEST(SettingsNormalise, NonObjectsAndPartialRecords) {
    const json null_v = nullptr, arr = json::array(), str = "x", empty = json::object();
    // The cast gives the first entry the same type as the others; a bare nullptr would stop the
    // compiler from deducing one element type for the list.
    for (const json* v : {static_cast<const json*>(nullptr), &null_v, &arr, &str, &empty})
        EXPECT_EQ(normalize_settings_snapshot(v), default_settings());
    json old_port = {{"mixedPort", 2080}};
    EXPECT_EQ(normalize_settings_snapshot(&old_port).mixed_port, 2080);
    // An unsupported language, a value of the wrong type and a key that is no setting: none of
    // them may disturb the rest of the record.
    json fr = {{"language", "fr"}, {"secureDns", 5}, {"ts", 1}};
    EXPECT_EQ(normalize_settings_snapshot(&fr), default_settings());
}

TEST(SettingsNormalise, LegacyPortHoppingKey) {
    struct Case {
        json stored;
        bool expected;
    };
    // The older key counts only while the newer one is absent. In the last row the newer key is
    // present but unusable, so the result is the default false and the older key's true is not
    // consulted.
    for (const auto& c : std::vector<Case>{
             {{{"hy2PortHoppingTestingEnabled", true}}, true},
             {{{"hy2PortHoppingEnabled", false}, {"hy2PortHoppingTestingEnabled", true}}, false},
             {{{"hy2PortHoppingEnabled", "yes"}, {"hy2PortHoppingTestingEnabled", true}}, false},
         }) {
        EXPECT_EQ(normalize_settings_snapshot(&c.stored).hy2_port_hopping_enabled, c.expected) << c.stored.dump();
    }
    // The older key is read but not written, so saving a migrated record drops it.
    json legacy = {{"hy2PortHoppingTestingEnabled", true}};
    EXPECT_FALSE(to_json(normalize_settings_snapshot(&legacy)).contains("hy2PortHoppingTestingEnabled"));
}

TEST(SettingsMerge, PatchTable) {
    // These fields are moved off their defaults so that a kept value can be told from one reset to
    // its default.
    Settings cur = default_settings();
    cur.language = "ru-RU";
    cur.custom_proxy_dns = "https://dns.example/dns-query";
    cur.process_bypass_custom_list = {"x"};
    struct Case {
        json patch;
        const char* key;
        json expected;
    };
    // Ports must be JSON integers from 0 to 65535. 2e4 equals 20000 but parses as a floating-point
    // number, so it is refused, as is the text "20809". The username is trimmed while the password
    // keeps its spaces, which may belong to it. A blank DNS address is accepted and stored as
    // empty.
    for (const auto& c : std::vector<Case>{
             {{{"proxyMode", "system_proxy"}}, "proxyMode", "system-proxy"},
             {{{"proxyMode", nullptr}}, "proxyMode", "tun"},
             {{{"mixedPort", 70000}}, "mixedPort", 20808},
             {{{"mixedPort", -1}}, "mixedPort", 20808},
             {{{"mixedPort", 0}}, "mixedPort", 0},
             {{{"mixedPort", 65535}}, "mixedPort", 65535},
             {{{"mixedPort", 20808.5}}, "mixedPort", 20808},
             {{{"proxyChainCustomPort", 65535}}, "proxyChainCustomPort", 65535},
             {{{"proxyChainCustomPort", 65536}}, "proxyChainCustomPort", 1080},
             {json::parse(R"({"mixedPort": 2e4})"), "mixedPort", 20808},
             {{{"mixedPort", "20809"}}, "mixedPort", 20808},
             {{{"customProxyDns", "   "}}, "customProxyDns", ""},
             {{{"customProxyDns", 5}}, "customProxyDns", "https://dns.example/dns-query"},
             {{{"language", "fr"}}, "language", "ru-RU"},
             {{{"language", ""}}, "language", ""},
             {{{"processBypassCustomList", json::array()}}, "processBypassCustomList", json::array()},
             {{{"processBypassCustomList", nullptr}}, "processBypassCustomList", json::array({"x"})},
             {{{"proxyChainCustomPassword", " p w "}}, "proxyChainCustomPassword", " p w "},
             {{{"proxyChainCustomUsername", " u "}}, "proxyChainCustomUsername", "u"},
             {{{"allowLan", "true"}}, "allowLan", false},
             {{{"allowLan", 1}}, "allowLan", false},
             {{{"allowLan", true}}, "allowLan", true},
             {{{"proxyChainCustomProtocol", "ss"}}, "proxyChainCustomProtocol", "shadowsocks"},
         }) {
        EXPECT_EQ(to_json(merge_settings(cur, c.patch))[c.key], c.expected) << c.patch.dump();
    }
    EXPECT_EQ(merge_settings(cur, json::array({1})), cur);
    EXPECT_EQ(merge_settings(cur, json{{"unknown", 1}, {"ts", 5}}), cur);
}

TEST(SettingsChangedFields, FixedOrderOfEngineRelevantKeys) {
    Settings a = default_settings();
    Settings b = a;
    // The port is edited before allowLan, yet allowLan comes first in the result: the order is
    // fixed and does not follow the edits. Language and theme differ too, but are not engine keys.
    b.mixed_port = 20809;
    b.allow_lan = true;
    b.language = "en-US";
    b.theme = "dark";
    EXPECT_EQ(changed_engine_fields(a, b), (std::vector<std::string>{"allowLan", "mixedPort"}));
    EXPECT_EQ(engine_relevant_keys().size(), 22u);
}
