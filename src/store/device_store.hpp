#pragma once
// Small records of the secure store: the device id, the control-API secret
// history and the client-announcement counters.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::store {

inline constexpr std::string_view kDeviceIdKey = "deviceId";
inline constexpr std::string_view kControlApiSecretHistoryKey = "runtime.controlApiSecretHistory";
inline constexpr std::string_view kClientAnnouncementCountsKey = "app.clientAnnouncementCounts";

// The stored device id, or a new one (MD5 of "hw-" + machine id) stored now.
Result<std::string> get_or_create_device_id(App& app);
// The text hashed into a new device id (machine id files, else pid/time/thread).
std::string device_id_source(const std::filesystem::path& machine_id = "/etc/machine-id",
                             const std::filesystem::path& dbus_machine_id = "/var/lib/dbus/machine-id");

Status remember_control_api_secret(App& app, const std::string& secret);
Result<std::vector<std::string>> load_control_api_secret_history(App& app);
std::vector<std::string> normalize_control_api_secret_history(const json* value);

// id -> times shown, ordered by id.
using AnnouncementCounts = std::map<std::string, std::uint64_t>;
Result<AnnouncementCounts> load_client_announcement_counts(App& app);
AnnouncementCounts normalize_client_announcement_counts(const json* value);

}  // namespace ravu2::store
