#pragma once
// Hysteria2 nodes: port ranges for port hopping, the IPv4 pins that let the
// engine hop over a fixed address, and the outbound builder.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_error.hpp"
#include "async/executor.hpp"
#include "singbox/render_types.hpp"

namespace ravu2::singbox {

using Hy2PinMap = std::map<std::string, Hy2PinnedEndpoint>;

std::optional<std::vector<std::string>> hysteria2_server_ports(const json& node);

// Pins of the running engine's configuration text.
Hy2PinMap active_hy2_pinned_endpoints(const std::optional<std::string>& running_config);
bool active_hy2_pin_matches(const std::string& address, const std::string& source_host, const Hy2PinnedEndpoint& pin);

// One look-up: the first IPv4 address, or a reason ("invalid-port", "dns-error", "dns-timeout", "no-ipv4-address").
Task<std::variant<asio::ip::address, std::string>> resolve_hy2_ipv4(std::string host, std::int64_t port);

// The pin map for the package chosen by the login data and selection.
Task<Hy2PinMap> resolve_hy2_port_hopping_pins(const RenderSettings& settings, const json& login_data,
                                              const RenderSelection& selection,
                                              std::optional<std::string> running_config);

std::optional<json> build_hysteria(std::optional<std::string> credential, const std::string& tag,
                                   const NodeEndpoint& endpoint, const json& node, bool hy2_port_hopping_enabled,
                                   const std::optional<Hy2PinnedEndpoint>& pin);

// Bound of one look-up; tests may shorten it.
extern std::chrono::milliseconds hy2_lookup_timeout;

}  // namespace ravu2::singbox
