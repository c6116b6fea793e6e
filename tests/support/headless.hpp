#pragma once
// Runs the headless host with its folders inside a test's own home.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

std::filesystem::path headless_path();
std::filesystem::path gui_path();
// The desktop program on a virtual display with a private session bus and runtime folder
// (support/desktop-session.sh): every process started for it ends with it.
std::vector<std::string> gui_command();

// XDG_* and HOME pointing into `home`, the way every host resolves its folders.
std::map<std::string, std::string> isolated_env(const std::filesystem::path& home);

// `ravu2-headless invoke '<request json>'` with the isolated environment.
RunResult headless_invoke(const std::filesystem::path& home, const nlohmann::json& request,
                          std::map<std::string, std::string> extra_env = {});
// The same with the argument given as it is written (any bytes).
RunResult headless_invoke_text(const std::filesystem::path& home, const std::string& argument,
                               std::map<std::string, std::string> extra_env = {},
                               std::chrono::milliseconds timeout = std::chrono::minutes(2));

// `ravu2-headless session`: every line of input, then end of input; returns the
// output lines parsed as JSON (lines that are not JSON are dropped).
struct SessionResult {
    RunResult run;
    std::vector<nlohmann::json> lines;
    std::vector<nlohmann::json> replies() const;
    std::vector<nlohmann::json> events(const std::string& name) const;
};
SessionResult headless_session(const std::filesystem::path& home, const std::vector<nlohmann::json>& input,
                               std::map<std::string, std::string> extra_env = {});

}  // namespace ravu2::test
