#pragma once
// Power-resume watcher: a gap in its own ticks means the machine slept; a
// connected VPN is then reconnected automatically.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/app.hpp"

namespace ravu2 {

// The two clocks the watcher compares. The test clock adds an offset that a
// test moves forward (see `clock_from_env`).
struct ResumeClock {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    std::function<std::chrono::system_clock::time_point()> wall;
};

// The real clocks; in builds that allow test overrides, with
// RAVU2_TEST_CLOCK_FILE set, both are shifted by the number of milliseconds
// written in that file (read at every tick).
ResumeClock clock_from_env();

// True when the gaps (ms) count as a resume.
bool is_resume_gap(std::uint64_t monotonic_gap_ms, std::int64_t wall_gap_ms, std::uint64_t limit_ms);

Task<void> power_resume_watcher(App& app, std::shared_ptr<const HttpClient> client, ResumeClock clock);
Task<void> resume_auto_reconnect(App& app, std::shared_ptr<const HttpClient> client);

}  // namespace ravu2
