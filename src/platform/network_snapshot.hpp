#pragma once
// The snapshot of the machine's physical IPv4 addresses, compared by the TUN
// recovery watchdog and the network-environment detector.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravu2::platform {

// (interface name, IPv4 address) pairs.
using NetworkEnvSnapshot = std::vector<std::pair<std::string, std::string>>;

// The physical pairs of a raw listing: names lower-cased (ASCII letters only),
// loopback, tunnel, bridge and container interfaces left out, sorted by name
// then address, duplicates removed.
NetworkEnvSnapshot physical_interfaces(NetworkEnvSnapshot listing);

// Every IPv4 address of the machine with its interface's name, as the kernel
// lists them: the pairs `ip -4 -o addr show` prints, read without starting a
// program (the watchdog samples every few seconds). An alias label's ":n" is
// left off, as `ip` names the device. None when the list cannot be read.
std::optional<NetworkEnvSnapshot> ipv4_interface_addresses();

// The physical pairs of the machine now; none when the list cannot be read.
std::optional<NetworkEnvSnapshot> capture_network_env();

}  // namespace ravu2::platform
