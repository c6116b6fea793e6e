#pragma once
// The one place every request to end the program reaches.
//
// The first request starts a graceful stop (engine, desktop proxy, tray icon,
// exit code 0); a request during that stop forces the exit at once. Only the
// shell's own request after its last window closed can be refused, and only
// once after the main window was closed to the tray.

#include <cstdint>

#include "app/app.hpp"

namespace ravu2 {

enum class ExitPhase : std::uint8_t { Idle = 0, Stopping = 1, Forcing = 2, Finished = 3 };

// Where an exit request comes from.
enum class ExitOrigin {
    LastWindowClosed,  // the shell's own request after its last window closed
    Requested,         // tray quit, heartbeat, installed update, end of input ...
};

enum class ExitDecision {
    Refused,          // kept running in the tray
    GracefulStarted,  // phase idle -> stopping, graceful task spawned
    ForcedStarted,    // a stop was under way: phase forcing, forced task spawned
    Ignored,          // the graceful stop has finished; the process is ending
};

// What an exit does to the engine. `runtime_engine_exit()` is the VPN
// runtime's own; it lives as long as the program.
class EngineExit {
public:
    virtual ~EngineExit() = default;
    // The engine stop, run while the exit holds the runtime-operation permit.
    virtual Task<Status> stop(App& app) = 0;
    // Kills the engine child this process owns, without waiting.
    virtual void force_kill(App& app) = 0;
};
EngineExit& runtime_engine_exit();

// The run-event handler's body for an exit request. Runs on the shell's event
// thread; the exit itself is always prevented here and done by the exit tasks,
// which end the process with code 0 whatever code the request carried.
// `engine` must outlive the exit tasks.
ExitDecision handle_exit_request(App& app, ExitOrigin origin, EngineExit& engine = runtime_engine_exit());

// Stop the engine (force-kill it when the stop fails), restore the desktop
// proxy, remove the tray icon, log and end the process with code 0.
Task<void> graceful_exit_task(App& app, EngineExit& engine);
// Kill the owned engine, restore the desktop proxy, remove the tray icon, end with 0.
Task<void> forced_exit_task(App& app, EngineExit& engine);

}  // namespace ravu2
