#pragma once
// Checks around a rendered engine configuration: the inbound kinds a start
// needs for its mode.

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

}  // namespace ravu2::singbox
