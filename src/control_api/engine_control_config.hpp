#pragma once
// Durations and endpoints of engine control and monitoring, kept in one place
// so tests can shorten or redirect them. The defaults are the product's values.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ravu2::runtime {

struct EngineControlTimings {
    // Readiness wait after an engine start.
    unsigned readiness_attempts = 200;
    std::chrono::milliseconds readiness_interval{300};
    // GET "/version" (readiness and the reachability probes).
    std::uint64_t version_timeout_ms = 1500;
    // Delay tests of "nodeLatency:test" and "checker:proxyChainLatency".
    std::uint64_t delay_test_timeout_ms = 8000;
    // TCP latency test when no engine runs.
    std::chrono::milliseconds tcp_latency_timeout{5000};
    // Health observer.
    std::chrono::milliseconds health_interval{30000};
    std::chrono::milliseconds health_debug_interval{10000};
    std::chrono::milliseconds health_control_timeout{2000};
    std::chrono::milliseconds health_egress_timeout{3000};
    // Network-environment detector.
    std::uint64_t network_change_window_ms = 2000;
    std::chrono::milliseconds network_sampling_watchdog{8000};
    // Physical-network probe, per endpoint.
    std::chrono::milliseconds physical_probe_timeout{1500};
};

// Outside endpoints; the defaults come from the build configuration.
struct EngineControlEndpoints {
    // HTTPS URL answering 204, used for the engine's delay tests.
    std::string delay_test_url;
    // Plain-HTTP URL answering 204, fetched through the engine by the health observer.
    std::string health_egress_url;
    // "host:port" endpoints of the physical-network probe, in probe order.
    std::vector<std::string> physical_probe_endpoints;
    // "host:port" towards which the LAN fallback selects its route.
    std::string lan_fallback_endpoint;
};

EngineControlTimings& engine_control_timings();
EngineControlEndpoints& engine_control_endpoints();

}  // namespace ravu2::runtime
