#pragma once
// Inputs, options and result of the engine configuration renderer.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/app_error.hpp"

namespace ravu2::singbox {

// The settings the renderer reads, under their stored camelCase names.
struct RenderSettings {
    std::string usage_region = "other";            // usageRegion
    bool ad_block_primary_enabled = false;         // adBlockPrimaryEnabled
    bool privacy_protection_enabled = false;       // privacyProtectionEnabled
    std::string custom_proxy_dns;                  // customProxyDns
    std::string custom_direct_dns;                 // customDirectDns
    std::string proxy_mode = "system-proxy";       // proxyMode
    std::uint16_t mixed_port = 20808;              // mixedPort
    bool allow_lan = false;                        // allowLan
    bool custom_rules_enabled = false;             // customRulesEnabled
    std::string proxy_chain_mode = "none";         // proxyChainMode
    std::string proxy_chain_custom_protocol = "socks";  // proxyChainCustomProtocol
    std::string proxy_chain_custom_server;         // proxyChainCustomServer
    std::uint16_t proxy_chain_custom_port = 0;     // proxyChainCustomPort
    std::string proxy_chain_custom_username;       // proxyChainCustomUsername
    std::string proxy_chain_custom_password;       // proxyChainCustomPassword
    std::string proxy_chain_custom_method;         // proxyChainCustomMethod
    bool diagnostic_debug_enabled = false;         // diagnosticDebugEnabled
    bool strict_route_enabled = false;             // strictRouteEnabled
    bool hy2_port_hopping_enabled = false;         // hy2PortHoppingEnabled
    bool tls_fragment_enabled = false;             // tlsFragmentEnabled
};

// The selection the renderer reads.
struct RenderSelection {
    std::optional<std::int64_t> product_sid;  // productSid
    std::optional<std::string> node_id;       // nodeId
    std::string mode_key = "mode.smart";      // modeKey
};

enum class RoutingMode { Direct, Split, Smart, Global };

RoutingMode routing_mode_from_key(const std::string& mode_key);
std::string_view routing_mode_key(RoutingMode mode);

// The pinned IPv4 address of one port-hopping Hysteria2 node.
struct Hy2PinnedEndpoint {
    std::string tls_server_name;
    asio::ip::address pinned_ip;
};

struct RenderOptions {
    std::filesystem::path app_data_dir;
    std::string platform = "linux";
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::string> clash_api_external_controller;
    std::string clash_api_secret;
    std::map<std::string, Hy2PinnedEndpoint> hy2_pinned_endpoints;
    std::int32_t current_utc_year = 1970;
    bool strict_route_enabled = false;
    bool hy2_port_hopping_enabled = false;
    bool tls_fragment_enabled = false;
};

struct RuntimeConfigBuildResult {
    std::optional<std::int64_t> product_sid;
    std::string config_text;
    std::string region;
    std::optional<std::string> proxy_dns;
    std::optional<std::string> direct_dns;
    std::optional<std::string> node_tag;
    std::string ad_block_state;
    std::string privacy_state;
    std::size_t node_count = 0;
    bool has_tun_inbound = false;
    bool has_mixed_inbound = false;
    RoutingMode routing_mode = RoutingMode::Smart;
};

// Whether a builder that skips a node says why in the log; a node that is only
// probed (does it get an outbound?) is skipped quietly.
enum class SkipLog { Warn, Quiet };

// The server of a node.
struct NodeEndpoint {
    std::string host;
    std::int64_t port = 0;
};

}  // namespace ravu2::singbox
