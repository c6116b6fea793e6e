#pragma once
// A small in-memory history of notable runtime events for the diagnostics
// export: the last 300 events {"event", "fields", "ts"}, oldest first.

#include <chrono>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::diagnostic_timeline {

inline constexpr std::size_t kCapacity = 300;

// Records one event stamped with the current UTC time. Never fails; a broken
// store drops the event.
void record(std::string event, json fields);

// A copy of every event, oldest first; empty when the store is broken.
std::vector<json> snapshot();

// RFC 3339 in UTC with exactly three fractional digits: 2026-03-01T08:15:30.042Z
std::string format_timestamp(std::chrono::system_clock::time_point at);

// Test support: makes the store broken, as a failed holder would.
void poison_for_tests();

}  // namespace ravu2::diagnostic_timeline
