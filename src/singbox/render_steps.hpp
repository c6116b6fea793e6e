#pragma once
// Renderer steps after the selector groups: DNS servers and rules, rule sets
// and custom rule files, and the proxy chain.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "singbox/render_types.hpp"

namespace ravu2::singbox {

struct ParsedDnsConfig {
    std::string server_type;  // "udp", "https"
    std::string server;
    std::optional<std::string> path;
    std::optional<std::uint16_t> port;
};

Result<ParsedDnsConfig> parse_dns_address(const std::string& text);
Result<std::uint16_t> parse_dns_port(const std::string& text);
Status apply_secure_dns(json& document, const std::optional<std::string>& proxy_dns);
Status apply_direct_dns(json& document, const std::optional<std::string>& direct_dns);
std::vector<std::string> rule_set_names(const json& rule);

struct ParsedCustomRules {
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    std::vector<std::string> keywords;
    std::vector<std::string> cidrs;
};

void localize_remote_rule_sets(json& document, const std::filesystem::path& app_data_dir,
                               const std::optional<std::filesystem::path>& resource_dir);
void apply_custom_rule_files(json& document, const std::filesystem::path& app_data_dir);
ParsedCustomRules read_custom_rule_items(const std::filesystem::path& file);
std::vector<json> build_route_rules_from_items(const ParsedCustomRules& items, const std::string& outbound);
std::vector<json> build_dns_rules_from_items(const ParsedCustomRules& items, const std::string& server);

Status apply_proxy_chain_outbound(json& document, const std::filesystem::path& app_data_dir,
                                  const RenderSettings& settings, RoutingMode mode);

}  // namespace ravu2::singbox
