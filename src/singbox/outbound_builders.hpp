#pragma once
// One engine outbound per node record: the endpoint, the TLS switch, the
// transports and the per-protocol builders. Each builder returns none when it
// cannot build the node; the dispatcher then skips it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/base64.hpp"
#include "singbox/render_types.hpp"

namespace ravu2::singbox {

std::optional<NodeEndpoint> resolve_endpoint(const json& node);
std::string normalize_server_address(const std::string& text);
json parse_network_settings(const json* value);
bool has_tls(const json* value);

void apply_ws_transport(json& transport, const json& settings);
void apply_tcp_transport(json& transport, const json& settings);
void apply_grpc_transport(json& transport, const json& settings);

std::optional<json> build_vless(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                const json& node, bool tls_fragment_enabled, SkipLog log = SkipLog::Warn);
std::optional<json> build_vmess(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                const json& node, bool tls_fragment_enabled, SkipLog log = SkipLog::Warn);
std::optional<json> build_trojan(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                 const json& node, bool tls_fragment_enabled, SkipLog log = SkipLog::Warn);
std::optional<json> build_anytls(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint,
                                 const json& node, bool tls_fragment_enabled);
std::optional<json> build_shadowsocks(std::optional<std::string> credential, const std::string& tag,
                                      const NodeEndpoint& endpoint, const json& node, std::int32_t current_utc_year,
                                      SkipLog log = SkipLog::Warn);
std::optional<json> build_socks(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint);
std::optional<json> build_http(std::optional<std::string> credential, const std::string& tag, const NodeEndpoint& endpoint);

// Why the engine would refuse a built outbound (and with it the whole
// configuration); none when it accepts it. Covers what the builders copy from
// the node unchecked: REALITY keys, Shadowsocks methods and keys, transports.
std::optional<std::string> outbound_engine_refusal(const json& outbound);

// Shadowsocks 2022 keys.
std::optional<std::string> resolve_ss2022_server_key(const std::optional<std::string>& server_key, std::size_t key_length,
                                                     std::int32_t year, const std::string& tag, SkipLog log = SkipLog::Warn);
std::string year_to_server_key(std::size_t key_length, std::int32_t year);
std::string uuid_to_user_key(const std::string& credential, std::size_t key_length);
// The 64-character text the year key is derived from (a build-configuration value).
std::string ss2022_year_key_text();

}  // namespace ravu2::singbox
