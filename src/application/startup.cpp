/*
 * Reads the smoke-test switches from the environment and reports start-up phases through a marker
 * file. Each write truncates the file, so it holds the latest phase alone.
 */
#include "application/startup.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/bridge_state.hpp"
#include "core/build_config.hpp"

namespace ravu2 {

bool smoke_mode_from_env() { return env_non_empty("MIRQ_STARTUP_SMOKE_TEST").has_value(); }

void write_startup_smoke_marker(std::string_view phase, bool ready) {
    if (!smoke_mode_from_env()) return;
    auto path = env_non_empty("MIRQ_STARTUP_SMOKE_MARKER");
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path(), ec);  // errors ignored
    const json marker = {{"arch", "x86_64"}, {"phase", std::string(phase)}, {"platform", "linux"},
                         {"ready", ready}, {"version", std::string(kAppVersion)}};
    const std::string text = marker.dump();
    // Cleared so that a failure is not explained by an error left from an earlier call.
    errno = 0;
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered text, so a write that fails only at this point still reaches
    // the check below.
    if (out) out.close();
    if (!out) {
        const char* reason = errno != 0 ? std::strerror(errno) : "write failed";
        std::fprintf(stderr, "[startup-smoke] failed to write %s: %s\n", path->c_str(), reason);
    }
}

}  // namespace ravu2
