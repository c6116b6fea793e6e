#pragma once
// Checks around a rendered engine configuration: inbound kinds, the legacy
// configuration file and the comparison with the legacy scrambled copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::singbox {

// True when some element of "inbounds" is an object whose "type" equals `inbound_type` (ASCII case ignored).
bool config_has_inbound_type(const json& config, std::string_view inbound_type);
Status ensure_tun_inbound(const std::filesystem::path& config_path, bool has_tun_inbound);
Status ensure_system_proxy_inbound(const std::filesystem::path& config_path, bool has_tun_inbound,
                                   bool has_mixed_inbound);

// The legacy <runtime root>/config.json; none when it does not exist.
Result<std::optional<std::string>> read_current_runtime_config(App& app);

// Legacy format: true when the file is exactly `contents` XOR the build's scramble key.
Result<bool> obfuscated_file_matches_contents(const std::filesystem::path& path, std::string_view contents);
// The build's 36-character scramble key ("scrambleKey").
std::string scramble_key();

}  // namespace ravu2::singbox
