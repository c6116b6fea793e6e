#pragma once
// Values fixed for each build (service addresses, resource version, report
// credentials, engine digests, probe endpoints), embedded at configure time.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravu2 {

// The whole embedded document; subsystems read their own keys from it.
const nlohmann::json& build_config();
std::string_view build_config_name();

// A required string key; the program cannot run without it, so a missing key aborts at first use.
std::string build_config_string(std::string_view key);
std::optional<std::string> build_config_optional_string(std::string_view key);
// True only in builds whose configuration allows test overrides (local); test-only
// switches are read in those builds alone.
bool test_overrides_allowed();

// RAVU2_TEST_OVERRIDES as a JSON object in builds whose configuration has
// "allowTestOverrides"; an empty object otherwise (always in release builds).
nlohmann::json test_overrides();
// A string value: the test override when one is given, else the build's own.
std::optional<std::string> build_value_with_override(std::string_view key);

inline constexpr std::string_view kAppVersion = "2.1.8";
inline constexpr std::string_view kAppIdentifier = "com.ravu2.desktop";
inline constexpr std::string_view kProductName = "RAVU2";

}  // namespace ravu2
