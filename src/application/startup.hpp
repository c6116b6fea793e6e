#pragma once
// Start-up smoke-test mode: an outside harness starts the program, reads the
// phase marker file and expects the program to end by itself after setup.

#include <string_view>

namespace ravu2 {

// "MIRQ_STARTUP_SMOKE_TEST" set and not blank.
bool smoke_mode_from_env();

// Writes {"arch","phase","platform","ready","version"} (compact, sorted keys)
// to the path in "MIRQ_STARTUP_SMOKE_MARKER", creating missing parent folders.
// Does nothing unless both variables are set and not blank; a failed write
// prints one line to standard error and never reaches the log or the caller.
void write_startup_smoke_marker(std::string_view phase, bool ready);

}  // namespace ravu2
