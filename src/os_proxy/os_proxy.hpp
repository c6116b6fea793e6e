#pragma once
// The proxy the desktop currently applies (GNOME's settings), for the
// connectivity tests that must leave the machine the way other programs do.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ravu2::os_proxy {

// One "gsettings get <schema> <key>" call: its trimmed output, or none when
// the tool could not be run.
using SettingsReader = std::function<std::optional<std::string>(const std::string& schema, const std::string& key)>;

// "socks5h://host:port" for a SOCKS entry, "http://host:port" for an HTTP(S)
// one; none when the mode is not manual, the chosen host is empty, the port
// is 0 or a setting cannot be read. The SOCKS entry wins over HTTPS, which
// wins over HTTP.
std::optional<std::string> effective_proxy_url(const SettingsReader& read);

// The same through the gsettings tool. Blocking.
std::optional<std::string> detect_effective_proxy_url();

}  // namespace ravu2::os_proxy
