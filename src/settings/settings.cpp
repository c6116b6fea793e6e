/*
 * Turns JSON of any shape into a complete Settings record and writes records back as JSON. Reading
 * a snapshot and applying a patch share one path, build(), and differ only in the record that
 * supplies the fallbacks: the defaults for a snapshot, the current settings for a patch. Every
 * rule answers a value it rejects with the fallback, so a bad value costs its own field and leaves
 * the others alone. Writing goes through one template, and engine changes are found by comparing
 * the written forms of two records key by key.
 */
#include "settings/settings.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/json_values.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"

namespace ravu2::settings {

namespace {

// Looks the text up in the first column of the table and returns the second, so aliases end up as
// one stored spelling. The match is exact: case counts and nothing is trimmed. With kProxyModes
// "system_proxy" gives "system-proxy", while "Dark" with kThemes gives the fallback.
template <std::size_t N>
std::string choice(const json* value, const std::string& fallback,
                   const std::array<std::pair<std::string_view, std::string_view>, N>& table) {
    // Null is tested first because is_string() would dereference it; the type is tested before
    // get_ref(), which throws when the value holds another type.
    if (value == nullptr || !value->is_string()) return fallback;
    const auto& text = value->get_ref<const std::string&>();
    for (const auto& [input, constant] : table)
        if (text == input) return std::string(constant);
    return fallback;
}

// Only an absent or non-string value falls back. An empty string is accepted as it is, which lets
// a patch clear a field.
std::string text_rule(const json* value, const std::string& fallback) {
    if (value == nullptr || !value->is_string()) return fallback;
    return trim(value->get_ref<const std::string&>());
}

// Like text_rule() but without trimming, for text where a space at either end may carry meaning.
std::string raw_text_rule(const json* value, const std::string& fallback) {
    if (value == nullptr || !value->is_string()) return fallback;
    return value->get<std::string>();
}

// Accepts JSON true and false alone. The number 1 or the string "true" leaves the fallback in
// place.
bool flag_rule(const json* value, bool fallback) {
    if (value == nullptr || !value->is_boolean()) return fallback;
    return value->get<bool>();
}

// Accepts whole numbers from 0 to 65535, zero included. Strings and floating-point numbers fall
// back, even 1080.0.
std::uint16_t port_rule(const json* value, std::uint16_t fallback) {
    if (value == nullptr) return fallback;
    // is_number_integer() is true for unsigned values as well, so they are taken here first and
    // read at full 64-bit width.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        // The range is checked before the cast: 65536 would otherwise wrap to port 0.
        return v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
    }
    // Reached by integers stored as signed, such as a parsed -1, which falls back, or a value
    // assigned from a C++ int.
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        return v >= 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
    }
    return fallback;
}

// In these tables the first text of a pair is what the input may say and the second is what the
// record stores.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kThemes{
    {{"system", "system"}, {"dark", "dark"}, {"light", "light"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kProxyModes{
    {{"tun", "tun"}, {"system-proxy", "system-proxy"}, {"system_proxy", "system-proxy"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kLatencyModes{
    {{"connect", "connect"}, {"tcp", "tcp"}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kChainModes{
    {{"none", "none"}, {"warp", "warp"}, {"custom", "custom"}}};

// Starts from a fresh record and fills each field from `obj` or `fb`. A new field needs a line
// here: without one, a merge would reset it to its initialiser in the struct instead of keeping
// the current value. For a patch with mixedPort 70000 and allowLan true over a record with port
// 20808, the port stays 20808 and allow_lan becomes true.
Settings build(const json* obj, const Settings& fb) {
    Settings s;
    s.language = normalize_locale(json_member(obj, "language"), fb.language);
    s.theme = choice(json_member(obj, "theme"), fb.theme, kThemes);
    s.theme_color = normalize_theme_color(json_member(obj, "themeColor"), fb.theme_color);
    s.launch_on_startup = flag_rule(json_member(obj, "launchOnStartup"), fb.launch_on_startup);
    s.auto_connect = flag_rule(json_member(obj, "autoConnect"), fb.auto_connect);
    s.discord_presence_enabled = flag_rule(json_member(obj, "discordPresenceEnabled"), fb.discord_presence_enabled);
    s.usage_region = normalize_usage_region(json_member(obj, "usageRegion"), fb.usage_region);
    s.proxy_mode = choice(json_member(obj, "proxyMode"), fb.proxy_mode, kProxyModes);
    s.ad_block_primary_enabled = flag_rule(json_member(obj, "adBlockPrimaryEnabled"), fb.ad_block_primary_enabled);
    s.privacy_protection_enabled = flag_rule(json_member(obj, "privacyProtectionEnabled"), fb.privacy_protection_enabled);
    s.secure_dns = text_rule(json_member(obj, "secureDns"), fb.secure_dns);
    s.custom_proxy_dns = text_rule(json_member(obj, "customProxyDns"), fb.custom_proxy_dns);
    s.custom_direct_dns = text_rule(json_member(obj, "customDirectDns"), fb.custom_direct_dns);
    s.latency_test_mode = choice(json_member(obj, "latencyTestMode"), fb.latency_test_mode, kLatencyModes);
    s.custom_rules_enabled = flag_rule(json_member(obj, "customRulesEnabled"), fb.custom_rules_enabled);
    s.strict_route_enabled = flag_rule(json_member(obj, "strictRouteEnabled"), fb.strict_route_enabled);
    s.allow_lan = flag_rule(json_member(obj, "allowLan"), fb.allow_lan);
    s.mixed_port = port_rule(json_member(obj, "mixedPort"), fb.mixed_port);
    s.diagnostic_debug_enabled = flag_rule(json_member(obj, "diagnosticDebugEnabled"), fb.diagnostic_debug_enabled);
    // The current key alone decides when present; the earlier name is read only in its absence.
    if (const json* hop = json_member(obj, "hy2PortHoppingEnabled"))
        s.hy2_port_hopping_enabled = flag_rule(hop, fb.hy2_port_hopping_enabled);
    else
        s.hy2_port_hopping_enabled = flag_rule(json_member(obj, "hy2PortHoppingTestingEnabled"), fb.hy2_port_hopping_enabled);
    s.tls_fragment_enabled = flag_rule(json_member(obj, "tlsFragmentEnabled"), fb.tls_fragment_enabled);
    s.process_bypass_enabled = flag_rule(json_member(obj, "processBypassEnabled"), fb.process_bypass_enabled);
    // An array replaces the whole list and is not added to the old one, so a patch has to carry
    // every entry that should remain.
    s.process_bypass_custom_list =
        normalize_string_list(json_member(obj, "processBypassCustomList"), fb.process_bypass_custom_list);
    s.proxy_chain_mode = choice(json_member(obj, "proxyChainMode"), fb.proxy_chain_mode, kChainModes);
    s.proxy_chain_custom_protocol =
        normalize_proxy_chain_protocol(json_member(obj, "proxyChainCustomProtocol"), fb.proxy_chain_custom_protocol);
    s.proxy_chain_custom_server = text_rule(json_member(obj, "proxyChainCustomServer"), fb.proxy_chain_custom_server);
    s.proxy_chain_custom_port = port_rule(json_member(obj, "proxyChainCustomPort"), fb.proxy_chain_custom_port);
    s.proxy_chain_custom_username = text_rule(json_member(obj, "proxyChainCustomUsername"), fb.proxy_chain_custom_username);
    s.proxy_chain_custom_password = raw_text_rule(json_member(obj, "proxyChainCustomPassword"), fb.proxy_chain_custom_password);
    s.proxy_chain_custom_method = text_rule(json_member(obj, "proxyChainCustomMethod"), fb.proxy_chain_custom_method);
    return s;
}

}  // namespace

// Most defaults are the initialisers in the struct; the two DNS values come from the build
// configuration and are empty when it has none.
Settings default_settings() {
    Settings s;
    s.custom_proxy_dns = build_config_optional_string("defaultProxyDns").value_or("");
    s.custom_direct_dns = build_config_optional_string("defaultDirectDns").value_or("");
    return s;
}

// The empty string is a listed value, so an explicit "" sets the language to "" while a missing
// key keeps the fallback. Lower-case forms have their own rows because matching is case-sensitive:
// "zh-cn" gives "zh-CN", but "ZH-CN" falls back.
std::string normalize_locale(const json* value, const std::string& fallback) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> table{{
        {"", ""},
        {"en", "en-US"},
        {"en-US", "en-US"},
        {"en-us", "en-US"},
        {"zh", "zh-CN"},
        {"zh-CN", "zh-CN"},
        {"zh-cn", "zh-CN"},
        {"zh-hans", "zh-CN"},
        {"zh-hans-cn", "zh-CN"},
        {"ru", "ru-RU"},
        {"ru-RU", "ru-RU"},
        {"ru-ru", "ru-RU"},
    }};
    return choice(value, fallback, table);
}

// Each name maps to itself, so the table serves purely as the list of accepted values.
std::string normalize_theme_color(const json* value, const std::string& fallback) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> table{{
        {"brand", "brand"},
        {"color1", "color1"},
        {"color2", "color2"},
        {"color3", "color3"},
        {"color4", "color4"},
        {"color5", "color5"},
        {"color6", "color6"},
        {"color7", "color7"},
    }};
    return choice(value, fallback, table);
}

// An unlisted region is not turned into "other"; it leaves the fallback standing.
std::string normalize_usage_region(const json* value, const std::string& fallback) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> table{{
        {"mainland-china", "mainland-china"},
        {"russia", "russia"},
        {"iran", "iran"},
        {"other", "other"},
    }};
    return choice(value, fallback, table);
}

// Folds the short names into the long ones, "socks" into "socks5" and "ss" into "shadowsocks", so
// later comparisons need one spelling each.
std::string normalize_proxy_chain_protocol(const json* value, const std::string& fallback) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
        {"socks5", "socks5"},
        {"socks", "socks5"},
        {"http", "http"},
        {"https", "https"},
        {"shadowsocks", "shadowsocks"},
        {"ss", "shadowsocks"},
    }};
    return choice(value, fallback, table);
}

// Bad items are dropped one by one without rejecting the array, and order and duplicates are kept:
// [" a ", 5, "", "a"] gives ["a", "a"]. An array with no usable item gives an empty list, not the
// fallback.
std::vector<std::string> normalize_string_list(const json* value, const std::vector<std::string>& fallback) {
    if (value == nullptr || !value->is_array()) return fallback;
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) continue;
        auto t = trim(item.get_ref<const std::string&>());
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

// The defaults serve twice, as the whole answer when there is no JSON object and as the fallback
// for each field when there is one.
Settings normalize_settings_snapshot(const json* value) {
    Settings defaults = default_settings();
    if (value == nullptr || !value->is_object()) return defaults;
    return build(value, defaults);
}

// Leaves `current` untouched and returns a new record. A patch of {"theme": null} keeps the
// current theme, because choice() accepts strings only.
Settings merge_settings(const Settings& current, const json& patch) {
    if (!patch.is_object()) return current;
    return build(&patch, current);
}

namespace {

// One list of assignments serves both JSON types. With ordered_json their order becomes the order
// of the text, so moving a line changes what to_compact_text() gives. The keys must match those
// build() reads, or a value would not survive being written and read again.
template <class J>
J settings_json(const Settings& s) {
    J j = J::object();
    j["language"] = s.language;
    j["theme"] = s.theme;
    j["themeColor"] = s.theme_color;
    j["launchOnStartup"] = s.launch_on_startup;
    j["autoConnect"] = s.auto_connect;
    j["discordPresenceEnabled"] = s.discord_presence_enabled;
    j["usageRegion"] = s.usage_region;
    j["proxyMode"] = s.proxy_mode;
    j["adBlockPrimaryEnabled"] = s.ad_block_primary_enabled;
    j["privacyProtectionEnabled"] = s.privacy_protection_enabled;
    j["secureDns"] = s.secure_dns;
    j["customProxyDns"] = s.custom_proxy_dns;
    j["customDirectDns"] = s.custom_direct_dns;
    j["latencyTestMode"] = s.latency_test_mode;
    j["customRulesEnabled"] = s.custom_rules_enabled;
    j["strictRouteEnabled"] = s.strict_route_enabled;
    j["allowLan"] = s.allow_lan;
    j["mixedPort"] = s.mixed_port;
    j["diagnosticDebugEnabled"] = s.diagnostic_debug_enabled;
    // Only the current key is written, so a value read from the earlier name moves to this one at
    // the next write.
    j["hy2PortHoppingEnabled"] = s.hy2_port_hopping_enabled;
    j["tlsFragmentEnabled"] = s.tls_fragment_enabled;
    j["processBypassEnabled"] = s.process_bypass_enabled;
    j["processBypassCustomList"] = s.process_bypass_custom_list;
    j["proxyChainMode"] = s.proxy_chain_mode;
    j["proxyChainCustomProtocol"] = s.proxy_chain_custom_protocol;
    j["proxyChainCustomServer"] = s.proxy_chain_custom_server;
    j["proxyChainCustomPort"] = s.proxy_chain_custom_port;
    j["proxyChainCustomUsername"] = s.proxy_chain_custom_username;
    j["proxyChainCustomPassword"] = s.proxy_chain_custom_password;
    j["proxyChainCustomMethod"] = s.proxy_chain_custom_method;
    return j;
}

}  // namespace

ordered_json to_ordered_json(const Settings& s) { return settings_json<ordered_json>(s); }

json to_json(const Settings& s) { return settings_json<json>(s); }

// dump() without an indent puts everything on one line, and with the key order fixed, equal
// records give equal text.
std::string to_compact_text(const Settings& s) { return to_ordered_json(s).dump(); }

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. Keys left out, such as theme, secureDns and latencyTestMode, are not reported by
// changed_engine_fields().
const std::vector<std::string>& engine_relevant_keys() {
    static const std::vector<std::string> keys{
        "proxyMode",           "strictRouteEnabled",       "adBlockPrimaryEnabled",   "privacyProtectionEnabled",
        "customProxyDns",      "customDirectDns",          "customRulesEnabled",      "usageRegion",
        "allowLan",            "mixedPort",                "diagnosticDebugEnabled",  "hy2PortHoppingEnabled",
        "tlsFragmentEnabled",  "processBypassEnabled",     "processBypassCustomList", "proxyChainMode",
        "proxyChainCustomProtocol", "proxyChainCustomServer", "proxyChainCustomPort", "proxyChainCustomUsername",
        "proxyChainCustomPassword", "proxyChainCustomMethod"};
    return keys;
}

// Comparing JSON values lets one loop handle strings, flags, ports and the list alike. If
// mixedPort goes from 20808 to 1081 and the theme changes too, the result is just "mixedPort". A
// reordered bypass list counts as changed.
std::vector<std::string> changed_engine_fields(const Settings& before, const Settings& after) {
    ordered_json a = to_ordered_json(before);
    ordered_json b = to_ordered_json(after);
    std::vector<std::string> out;
    // The names must be spelled as in settings_json(): operator[] on these mutable objects inserts
    // null for an unknown key, so both sides would compare equal and the change would go
    // unnoticed.
    for (const auto& key : engine_relevant_keys())
        if (a[key] != b[key]) out.push_back(key);
    return out;
}

}  // namespace ravu2::settings
