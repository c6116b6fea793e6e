#pragma once
// Start diagnostics: the engine's version probe and one log line describing
// the executable and the configuration a start is about to use.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::singbox {

// {"logLevel", "inbounds", "hysteria2"} of a configuration, or {"parseError": true}.
json runtime_config_diagnostic_summary(std::string_view config_text);

// Trimmed non-empty lines of `text` joined with " | " ("" when none).
std::string join_output_lines(std::string_view text);

// Runs `<binary> version` (bounded by the probe time-out) and answers its
// output lines joined by " | "; none when it cannot run or hangs. Cached per digest.
Task<std::optional<std::string>> probe_singbox_version(App& app, std::filesystem::path binary_path);

// Logs "[sing-box][diagnostic] ..." for a start. Never fails.
Task<void> log_runtime_start_diagnostics(App& app, std::filesystem::path binary_path,
                                         std::filesystem::path config_path, std::string config_text,
                                         std::string proxy_mode);

}  // namespace ravu2::singbox
