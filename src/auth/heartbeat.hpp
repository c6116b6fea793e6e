#pragma once
// The device heartbeat: 3 s after start and then 30 s after each tick ends,
// a signed device report; the service's reply can stop the engine, sign the
// user out or end the program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2::auth {

struct TrafficSample {
    std::uint64_t upload_total = 0;
    std::uint64_t download_total = 0;
    std::chrono::steady_clock::time_point at;
};

struct HeartbeatState {
    std::optional<TrafficSample> previous;
};

struct HeartbeatTickOutcome {
    bool sent = false;
    std::optional<long> http_status;
    std::optional<std::string> reply_status;  // the enforcement acted on
};

// Spawns the loop on the runtime and returns at once.
void spawn_heartbeat_loop(App& app);

// One tick, to its end (report and reactions). Exposed for tests.
Task<HeartbeatTickOutcome> heartbeat_tick(App& app, HeartbeatState& state);

// Whole bytes per second between two samples (0 when the total went down or no time passed).
std::uint64_t traffic_rate(std::uint64_t previous_total, std::uint64_t current_total, double elapsed_seconds);

}  // namespace ravu2::auth
