/*
 * Reads the machine's addresses from the kernel and reduces them to a normalised list, so that two
 * samples can be compared directly. capture_network_env takes the IPv4 pairs of
 * interface_addresses and passes them through physical_interfaces. A failed read travels up as
 * none, which differs from an empty list.
 */
#include "platform/network_snapshot.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace ravu2::platform {

namespace {

// Matches by prefix, so "docker0" and "tun3" are skipped and "eth0" stays. Names must already be
// lower-case.
bool skipped_interface(const std::string& name) {
    if (name.size() == 1) return false;
    static constexpr std::array<std::string_view, 16> prefixes = {
        "lo", "utun", "tun", "tap", "wg", "bridge", "br-", "virbr", "docker", "veth", "awdl", "llw", "stf", "gif",
        "ipsec", "ap"};
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace

NetworkEnvSnapshot physical_interfaces(NetworkEnvSnapshot listing) {
    NetworkEnvSnapshot pairs;
    for (auto& [name, addr] : listing) {
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (skipped_interface(name)) continue;
        pairs.emplace_back(std::move(name), std::move(addr));
    }
    // Sorting comes first because std::unique only drops equal neighbours; it also makes the
    // result independent of the kernel's order.
    std::stable_sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::optional<std::vector<InterfaceAddress>> interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    // Frees the list on every way out, including an exception.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        const int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // The address sits at a different offset in each structure, so the family must be known
        // before the cast.
        const void* bytes = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr)
                                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr);
        char text[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) continue;
        std::string name = it->ifa_name;
        // "eth0:1" becomes "eth0", which files an alias address under its device.
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        out.push_back({std::move(name), family == AF_INET6, text, (it->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return out;
}

std::optional<NetworkEnvSnapshot> ipv4_interface_addresses() {
    auto all = interface_addresses();
    if (!all) return std::nullopt;
    NetworkEnvSnapshot pairs;
    for (auto& a : *all)
        if (!a.ipv6) pairs.emplace_back(std::move(a.name), std::move(a.address));
    return pairs;
}

std::optional<NetworkEnvSnapshot> capture_network_env() {
    auto listing = ipv4_interface_addresses();
    if (!listing) return std::nullopt;
    return physical_interfaces(std::move(*listing));
}

}  // namespace ravu2::platform
