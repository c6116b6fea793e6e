#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/formatter.h>

namespace ravu2 {

// One log: standard output plus rotating files (5 MiB x 20) in the log
// directory, level info. Safe to call more than once (later calls are ignored).
// The headless host keeps standard output for its JSON lines and logs to standard error.
void init_logging(const std::optional<std::filesystem::path>& log_dir, bool console_on_stderr = false);

// The log's line formatter for `pattern`, where "%*" is the level as
// "error", "warn" or "info".
std::unique_ptr<spdlog::formatter> make_log_formatter(const std::string& pattern);

// The line layout: time, level and target before the message.
inline constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%e%z %* %n: %v";

}  // namespace ravu2
