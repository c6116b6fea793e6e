#pragma once
// GNOME desktop proxy settings through the gsettings tool: support check,
// reading the complete settings, endpoint check and the conditional restore.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_proxy_snapshot.hpp"

namespace ravu2::platform::linux {

enum class IoErrorKind { Other, InvalidInput };

// An I/O-style failure: a kind and the message shown to callers and logs.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
    // Diagnostic form for log lines: Custom { kind: Other, error: "..." }.
    std::string debug() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

bool system_proxy_supported();
std::optional<SystemProxySnapshot> get_current_system_proxy_state();
bool snapshot_has_expected_endpoint(const SystemProxySnapshot& snapshot, const std::string& expected_endpoint);

// Brings back `previous` (or, without it, the current settings with mode "none")
// only while the desktop still shows what this client applied: `comparison` when
// given, else the expected endpoint (or mode "none"). True when the desktop now
// shows the previous settings, false when it was left alone.
IoResult<bool> restore_system_proxy_if_matching(const std::string& expected_endpoint,
                                                const std::optional<SystemProxySnapshot>& previous,
                                                const std::optional<SystemProxySnapshot>& comparison);

// The same at start-up after a crash, once the engine left by the crashed run
// has ended. `before_stop` is the desktop as read before that engine was
// stopped. When it held settings of the user's own (anything but what the
// client applied, or the engine's switched-off form of that), they are what
// remains, put back where the engine's shutdown changed them since (false is
// answered then); otherwise the rule above decides on the present settings.
IoResult<bool> restore_system_proxy_if_matching(const std::string& expected_endpoint,
                                                const std::optional<SystemProxySnapshot>& previous,
                                                const std::optional<SystemProxySnapshot>& comparison,
                                                const SystemProxySnapshot& before_stop);

IoResult<std::string> run_gsettings_get(const std::string& schema, const std::string& key);
IoResult<void> run_gsettings_set(const std::string& schema, const std::string& key, const std::string& value);

std::string gvariant_quote(std::string_view text);
std::string gvariant_string_list(const std::vector<std::string>& items);
// A printed GVariant string in single quotes, or in double quotes (the form gsettings
// uses for a value holding an apostrophe); escapes are undone.
std::optional<std::string> parse_gvariant_string(std::string_view raw);
std::optional<std::string> parse_gvariant_optional_string(std::string_view raw);
std::optional<std::uint16_t> parse_gvariant_port(std::string_view raw);
// A printed GVariant string array ("@as []", "['a', \"it's\"]").
std::vector<std::string> parse_gvariant_string_list(std::string_view raw);

// Lower-cased desktop tokens from XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP and DESKTOP_SESSION.
std::vector<std::string> desktop_tokens();

}  // namespace ravu2::platform::linux
