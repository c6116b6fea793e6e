#include "platform/network_snapshot.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace ravu2::platform {

namespace {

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
    std::stable_sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    return pairs;
}

std::optional<NetworkEnvSnapshot> ipv4_interface_addresses() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
    NetworkEnvSnapshot pairs;
    for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
        std::string name = it->ifa_name;
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        pairs.emplace_back(std::move(name), text);
    }
    return pairs;
}

std::optional<NetworkEnvSnapshot> capture_network_env() {
    auto listing = ipv4_interface_addresses();
    if (!listing) return std::nullopt;
    return physical_interfaces(std::move(*listing));
}

}  // namespace ravu2::platform
