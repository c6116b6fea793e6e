#pragma once
// The user's settings record: thirty values, their defaults and the rules that
// turn untrusted JSON into a complete, valid record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::settings {

struct Settings {
    std::string language;                      // "", "en-US", "zh-CN", "ru-RU"
    std::string theme = "system";              // "system", "dark", "light"
    std::string theme_color = "brand";         // "brand", "color1".."color7"
    bool launch_on_startup = false;
    bool auto_connect = false;
    bool discord_presence_enabled = true;
    std::string usage_region = "mainland-china";  // "mainland-china", "russia", "iran", "other"
    std::string proxy_mode = "tun";               // "tun", "system-proxy"
    bool ad_block_primary_enabled = false;
    bool privacy_protection_enabled = false;
    std::string secure_dns;
    std::string custom_proxy_dns;   // build default, see default_settings()
    std::string custom_direct_dns;  // build default, see default_settings()
    std::string latency_test_mode = "connect";  // "connect", "tcp"
    bool custom_rules_enabled = false;
    bool strict_route_enabled = false;
    bool allow_lan = false;
    std::uint16_t mixed_port = 20808;
    bool diagnostic_debug_enabled = false;
    bool hy2_port_hopping_enabled = false;
    bool tls_fragment_enabled = false;
    bool process_bypass_enabled = false;
    std::vector<std::string> process_bypass_custom_list;
    std::string proxy_chain_mode = "none";                  // "none", "warp", "custom"
    std::string proxy_chain_custom_protocol = "socks5";     // "socks5", "http", "https", "shadowsocks"
    std::string proxy_chain_custom_server;
    std::uint16_t proxy_chain_custom_port = 1080;
    std::string proxy_chain_custom_username;
    std::string proxy_chain_custom_password;  // kept exactly as given
    std::string proxy_chain_custom_method = "aes-256-gcm";

    bool operator==(const Settings&) const = default;
};

inline constexpr std::uint16_t kDefaultMixedPort = 20808;

// The defaults (language "", mixedPort 20808, the build's two DNS-over-HTTPS servers).
Settings default_settings();

// Single-value rules: a value that is not accepted gives the fallback.
std::string normalize_locale(const json* value, const std::string& fallback);
std::string normalize_theme_color(const json* value, const std::string& fallback);
std::string normalize_usage_region(const json* value, const std::string& fallback);
std::string normalize_proxy_chain_protocol(const json* value, const std::string& fallback);
std::vector<std::string> normalize_string_list(const json* value, const std::vector<std::string>& fallback);

// Whole-record operations; neither ever fails.
Settings normalize_settings_snapshot(const json* value);
Settings merge_settings(const Settings& current, const json& patch);

// JSON value form (keys come out sorted) and direct compact text (table order).
json to_json(const Settings& s);
ordered_json to_ordered_json(const Settings& s);
std::string to_compact_text(const Settings& s);

// The 22 keys whose values the engine configuration depends on, in their fixed order.
const std::vector<std::string>& engine_relevant_keys();
// Those of the 22 keys whose values differ between the two records, in that order.
std::vector<std::string> changed_engine_fields(const Settings& before, const Settings& after);

}  // namespace ravu2::settings
