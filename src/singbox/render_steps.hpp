#pragma once
// The renderer's steps, in the order it runs them, over the context of one
// render: the inbounds, the node outbounds, the groups, DNS servers and rules,
// rule sets and custom rule files, the proxy chain and the engine's own
// sections. No step waits, and none remembers anything from one render to the
// next: what a render learns lives in its context.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "singbox/render_types.hpp"

namespace ravu2::singbox {

// A stored DNS address the engine would refuse, and what renders in its place.
struct UnusableDnsSetting {
    std::string key;                      // the setting's name, "customProxyDns"
    std::string stored;                   // its trimmed text
    std::string reason;                   // why the engine would refuse it
    std::optional<std::string> fallback;  // the build's default server; none: the template's own
};

// One render: its inputs, the document the steps rewrite, and what an earlier
// step found that a later one reads.
struct RenderContext {
    const json& login_data;
    const RenderSettings& settings;
    const RenderSelection& selection;
    const RenderOptions& options;
    json document;
    // The package whose nodes are rendered.
    const json* package = nullptr;
    // Its node records (objects only), in id order once the node outbounds are built.
    std::vector<const json*> nodes;
    RoutingMode mode = RoutingMode::Smart;
    // The node the switched selectors default to.
    std::optional<std::string> node_tag;
    // The document's outbounds while nodes and groups are added; the selector
    // groups step writes them back.
    std::vector<json> outbounds;
    // The tags of the node outbounds, in order.
    std::vector<std::string> node_tags;
    std::vector<UnusableDnsSetting> unusable_dns;
    RuntimeConfigBuildResult result;
};

// ---- the steps, in order --------------------------------------------------

// Drops the rule key the engine no longer takes.
void drop_legacy_rule_keys(json& document);
// The package's nodes, the routing mode and the node the selectors default to.
void read_nodes_and_routing(RenderContext& ctx);
// The region, the switch states and the DNS addresses the result reports.
void record_settings_facts(RenderContext& ctx);
// The mixed inbound, and in TUN mode the TUN inbounds' routing keys; in system-proxy mode no TUN inbound.
void apply_inbounds(RenderContext& ctx);
// One outbound per buildable node, in id order, after the template's own.
void add_node_outbounds(RenderContext& ctx);
// The nodes into the template's node groups; a group left empty takes "direct".
void fill_node_groups(std::vector<json>& outbounds, const std::vector<std::string>& node_tags);
// The four switched selectors with their defaults for the routing mode.
void apply_selector_groups(RenderContext& ctx);
// After the groups: the DNS servers, the rule sets, the custom rules and the
// proxy chain (declared below), then
// a direct route, put before every other, for the device-report endpoint,
void route_report_endpoint_direct(json& document);
// with LAN sharing on, the LAN guard (apply_lan_sharing_guard in lan_guard.hpp),
// and last the cache file, the control API, the log level and the route's engine switches.
void apply_engine_sections(RenderContext& ctx);

bool inbound_type_is(const json& inbound, std::string_view type, bool fold_case);

// What a stored DNS setting renders with: its trimmed text when the engine takes
// it; otherwise the build's default under `default_key` when that one is usable,
// else none (the template's server), with `refused` saying why.
struct DnsSettingChoice {
    std::optional<std::string> address;
    std::optional<UnusableDnsSetting> refused;
};
DnsSettingChoice choose_dns_setting(std::string_view key, const std::string& stored, std::string_view default_key);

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
// Whether the document's DNS section has a server tagged `tag`.
bool document_has_dns_server(const json& document, std::string_view tag);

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
