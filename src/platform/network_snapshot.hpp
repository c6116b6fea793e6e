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

// One address of the machine as the kernel lists it.
struct InterfaceAddress {
    std::string name;  // the device's name: an alias label's ":n" left off, as `ip` names it
    bool ipv6 = false;
    std::string address;  // dotted or colon form, without a prefix length
    bool loopback = false;
};

// Every IPv4 and IPv6 address of the machine, read without starting a program
// (the watchdog samples every few seconds). None when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> interface_addresses();

// The IPv4 pairs of that list: the pairs `ip -4 -o addr show` prints.
std::optional<NetworkEnvSnapshot> ipv4_interface_addresses();

// The physical pairs of the machine now; none when the list cannot be read.
std::optional<NetworkEnvSnapshot> capture_network_env();

}  // namespace ravu2::platform
