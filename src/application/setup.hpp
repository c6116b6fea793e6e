#pragma once
// The setup step the shell runs once after start-up, before its event loop
// delivers the first event.

#include <chrono>

#include "app/app.hpp"

namespace ravu2 {

// How long the smoke-test run stays up after its setup completed.
inline constexpr std::chrono::milliseconds kSmokeExitDelay{500};

// Ends the process (code 1) when another process runs with the same data
// folder; otherwise this process holds the folder's instance lock from now on.
// Cheap and repeatable: the shell calls it before it starts its first page,
// the setup step calls it again.
void claim_instance_or_exit(App& app);

// Repairs left by an earlier run, the tray and the background tasks. Never
// fails: each failing step is logged as a warning and the next one runs. In
// smoke mode the repairs that touch the system are skipped, the phases are
// written to the marker file and the program ends by itself shortly after.
void setup_application(App& app, bool smoke);

// Smoke mode: waits, then ends the process with code 0 without the exit handling.
Task<void> smoke_exit_task(App& app, std::chrono::milliseconds delay = kSmokeExitDelay);

}  // namespace ravu2
