#pragma once
// The machine's usable LAN IPv4 addresses and a quick test whether any
// outside network is reachable at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"

namespace ravu2::lan {

struct LanAddressItem {
    std::string name;
    std::string ip;
    bool operator==(const LanAddressItem&) const = default;
};

ordered_json to_json(const LanAddressItem& item);

// Not unspecified, loopback, link-local, 198.18.0.0/15, or ending in .0/.255.
bool is_usable_ipv4(std::string_view text);
// Items from `ip -o -4 addr show scope global` output, sorted as text, without
// duplicate addresses (no fallback).
std::vector<LanAddressItem> parse_lan_listing(std::string_view output);
// The local address a UDP socket towards `endpoint` ("host:port") would use.
std::optional<std::string> route_local_address(const std::string& endpoint);

std::vector<LanAddressItem> local_lan_address_items();
std::vector<std::string> local_ipv4_addresses();

// True as soon as one probe endpoint accepts a TCP connection.
Task<bool> is_physical_network_ready(App& app);

// Body of "app:getLanFirewallStatus".
Result<json> lan_firewall_status(const json& payload);

}  // namespace ravu2::lan
