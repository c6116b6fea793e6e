#pragma once
// Periodic three-layer check of a connected tunnel: engine process, control
// API, egress through the engine. It only observes and reports.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "http/http_client.hpp"

namespace ravu2::health_observer {

struct HealthResult {
    std::string failure_stage = "none";  // process-dead, none, http-status, timeout, connect, request-error
    std::uint64_t process_latency_ms = 0;
    std::uint64_t control_api_latency_ms = 0;
    std::uint64_t proxy_egress_latency_ms = 0;
    bool process = false;
    bool control_api = false;
    bool proxy_egress = false;
};

// CONSECUTIVE_FAILURES.
std::atomic<std::uint64_t>& consecutive_failures();

// Whether the engine of the active runtime still runs (the process layer of a
// check); given by whoever started that engine.
using EngineAlive = std::function<bool()>;

// Whether the engine the observer belongs to still runs; an observer ends once
// it answers false (none: the observer ends only as below).
using EngineLives = std::function<bool()>;

// Advances `runtime_generation` and starts an observer owning the new value. It
// ends when the value moves on, at a user stop, or when its engine ends; while
// the runtime is not connected (an error with the engine still running) it
// waits without checking.
void spawn_health_observer(App& app, std::shared_ptr<const HttpClient> http_client, EngineAlive engine_alive,
                           EngineLives engine_lives = {});
void reset_health_observer_state();
std::optional<HealthResult> last_health_result();

// One check.
Task<HealthResult> probe_health_three_layers(App& app, const HttpClient& http_client, const EngineAlive& engine_alive);
// Stores the result, logs and records it when due.
void record_health_result(const HealthResult& result, const std::string& client_runtime_id, bool debug);

}  // namespace ravu2::health_observer
