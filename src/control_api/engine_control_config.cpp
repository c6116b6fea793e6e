/*
 * Holds the process-wide timings and endpoints of engine control as static values built on first
 * use. Both accessors return mutable references, so a change made through one is seen by later
 * readers.
 */
#include "control_api/engine_control_config.hpp"

#include "core/build_config.hpp"

namespace ravu2::runtime {

EngineControlTimings& engine_control_timings() {
    static EngineControlTimings timings;
    return timings;
}

EngineControlEndpoints& engine_control_endpoints() {
    static EngineControlEndpoints endpoints = [] {
        EngineControlEndpoints e;
        e.delay_test_url = build_config_optional_string("latencyTestUrl").value_or("");
        e.health_egress_url = build_config_optional_string("healthEgressUrl").value_or("");
        e.lan_fallback_endpoint = build_config_optional_string("lanFallbackEndpoint").value_or("");
        // Tests name probe endpoints of their own: a running demo holds the build's.
        const auto overrides = test_overrides();
        // An override replaces the build's list as a whole, even with an empty one; entries that
        // are not strings are skipped. The overrides stay in a named local because doc may refer
        // to them.
        const auto& doc = overrides.contains("physicalProbeEndpoints") ? overrides : build_config();
        if (auto it = doc.find("physicalProbeEndpoints"); it != doc.end() && it->is_array()) {
            for (const auto& v : *it)
                if (v.is_string()) e.physical_probe_endpoints.push_back(v.get<std::string>());
        }
        return e;
    }();
    return endpoints;
}

}  // namespace ravu2::runtime
