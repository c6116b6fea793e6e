#pragma once
// Power-resume watcher: a connected VPN is reconnected automatically after the
// machine slept. The system tells the watcher when the wall clock was set and
// when the machine woke up (a wall-clock timer the kernel cancels at either);
// the watcher then compares its clocks with the previous reading: a sleep shows
// as time the monotonic clock missed, a clock set as a wall clock that moved
// beyond the time that passed. Nothing ticks while nothing happens.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace ravu2 {

// One reading of the three clocks the watcher compares.
struct ClockReading {
    std::chrono::nanoseconds monotonic{};  // stands still while the machine sleeps
    std::chrono::nanoseconds boot{};       // the same, counting the sleep too
    std::chrono::system_clock::time_point wall{};
};

struct ResumeClock {
    std::function<ClockReading()> read;
    // In builds that allow test overrides: the file whose number of milliseconds
    // is added to the boot and wall clocks (a sleep of that length, see
    // `clock_from_env`); writing it wakes the watcher like a real wake-up.
    std::optional<std::string> offset_file;
};

// The real clocks; in builds that allow test overrides, with
// RAVU2_TEST_CLOCK_FILE set, the boot and wall clocks are shifted by the number
// of milliseconds written in that file (read at every reading).
ResumeClock clock_from_env();

// The gaps between two readings the resume rule looks at: the milliseconds the
// monotonic clock missed (the machine slept; never negative) and how far the
// wall clock moved beyond the time that passed meanwhile (signed).
struct ResumeGaps {
    std::uint64_t monotonic_ms = 0;
    std::int64_t wall_ms = 0;
};
ResumeGaps resume_gaps(const ClockReading& before, const ClockReading& after);

// True when the gaps (ms) count as a resume.
bool is_resume_gap(std::uint64_t monotonic_gap_ms, std::int64_t wall_gap_ms, std::uint64_t limit_ms);

Task<void> power_resume_watcher(App& app, std::shared_ptr<const HttpClient> client, ResumeClock clock);
Task<void> resume_auto_reconnect(App& app, std::shared_ptr<const HttpClient> client);

}  // namespace ravu2
