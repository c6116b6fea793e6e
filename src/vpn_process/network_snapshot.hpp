#pragma once
// The snapshot of the machine's physical IPv4 addresses, compared by the TUN
// recovery watchdog and the network-environment detector.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravu2::platform {

// Sorted, duplicate-free (lower-cased interface name, IPv4 address) pairs.
using NetworkEnvSnapshot = std::vector<std::pair<std::string, std::string>>;

// Parses the output of `ip -4 -o addr show`.
NetworkEnvSnapshot parse_network_env(std::string_view ip_output);
// Runs `ip -4 -o addr show`; none when it cannot run or fails.
std::optional<NetworkEnvSnapshot> capture_network_env();

}  // namespace ravu2::platform
