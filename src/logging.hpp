#pragma once
#include <filesystem>
#include <optional>

namespace ravu2 {

// One log: standard output plus rotating files (5 MiB x 20) in the log
// directory, level info. Safe to call more than once (later calls are ignored).
// The headless host keeps standard output for its JSON lines and logs to standard error.
void init_logging(const std::optional<std::filesystem::path>& log_dir, bool console_on_stderr = false);

}  // namespace ravu2
