#pragma once
// Samples the machine's network environment while the engine runs and logs a
// change at most once per change window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "platform/network_snapshot.hpp"

namespace ravu2::network_env {

// Lists the machine's physical (interface, IPv4 address) pairs; none when the list cannot be read.
using InterfaceSampler = std::function<std::optional<platform::NetworkEnvSnapshot>()>;

struct DetailedNetworkEnvSnapshot {
    std::uint64_t captured_at_ms = 0;
    std::optional<std::string> default_gateway;
    std::vector<std::string> dns_servers;
    bool wintun_present = false;
    bool system_proxy_enabled = false;
    std::optional<std::string> system_proxy_server;
    bool ipv6_enabled = false;
    std::string vpn_service_state = "n/a";
    std::vector<std::pair<std::string, std::string>> interfaces;
};

// JSON form with snake_case keys in declaration order.
ordered_json to_json(const DetailedNetworkEnvSnapshot& s);

// `sampler` lists the machine's addresses (the kernel's list, or a test's own).
DetailedNetworkEnvSnapshot capture_detailed_network_env(
    const InterfaceSampler& sampler = platform::capture_network_env);
// Forgets the previous sample and a pending change.
void reset_network_env_snapshot();
// Starts one sampling job unless one is in flight; returns at once.
void schedule_network_env_change_check(App& app, std::string client_runtime_id,
                                       InterfaceSampler sampler = platform::capture_network_env);
// One sample, comparison and (when due) log line and timeline event.
DetailedNetworkEnvSnapshot check_and_log_network_env_change_blocking(
    const std::string& client_runtime_id, const InterfaceSampler& sampler = platform::capture_network_env);

}  // namespace ravu2::network_env
