#pragma once
// Reading the process environment and the machine's description.

#include <filesystem>
#include <optional>
#include <string>

namespace ravu2 {

// The variable's value as it is (possibly empty); none when unset or not UTF-8.
std::optional<std::string> env_utf8(const char* name);
// The variable's value trimmed; none when unset, blank or not UTF-8.
std::optional<std::string> env_non_empty(const char* name);

// PRETTY_NAME of os-release, or "Linux (Unknown Version)".
std::string get_precise_os_version(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace ravu2
