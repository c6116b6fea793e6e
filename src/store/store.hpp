#pragma once
// The key/value store files of the application data directory
// ("secure-store.json", "credential-store.json"): reading every stored form,
// sealed atomic writes and the four key operations.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::store {

// Key text -> compact JSON text of the stored value, ordered by key.
using StoreMap = std::map<std::string, std::string>;

inline constexpr std::string_view kSecureStoreFile = "secure-store.json";
inline constexpr std::string_view kCredentialStoreFile = "credential-store.json";
inline constexpr std::string_view kLoginCacheFile = "login-cache.json";

inline constexpr std::string_view kReadFailed = "APP_STORE_READ_FAILED";
inline constexpr std::string_view kWriteFailed = "APP_STORE_WRITE_FAILED";
inline constexpr std::string_view kCredentialReadFailed = "CREDENTIAL_STORE_READ_FAILED";
inline constexpr std::string_view kCredentialWriteFailed = "CREDENTIAL_STORE_WRITE_FAILED";

// <data dir>/<name>; "APP_STORE_READ_FAILED" "Failed to resolve app data directory".
Result<std::filesystem::path> app_data_file(App& app, std::string_view name);
// "APP_STORE_READ_FAILED" "Failed to resolve app cache directory".
Result<std::filesystem::path> app_cache_dir(App& app);
// app_data_file(app, "secure-store.json").
Result<std::filesystem::path> secure_store_path(App& app);

// Reads a store file. "secure-store.json" is read strictly: a file that cannot
// be used (empty, truncated, not JSON, sealed under a lost key) is moved aside
// as "<name>.corrupt-<unix ms>" and reads as empty. Other files are read
// leniently (sealed, legacy scramble or plain JSON; undecodable = empty).
Result<StoreMap> read_store(App& app, const std::filesystem::path& path, std::string_view error_code);
// Seals the map and atomically replaces the file.
Status write_store(App& app, const std::filesystem::path& path, const StoreMap& map, std::string_view error_code);

// One read-modify-write cycle under the file's lock. `mutate` returns whether
// the map changed; only then is the file written.
Status update_store(App& app, const std::filesystem::path& path, std::string_view read_code,
                    std::string_view write_code, const std::function<Result<bool>(StoreMap&)>& mutate);

Result<std::optional<json>> get_store_json(App& app, const std::filesystem::path& path, std::string_view key);
Status set_store_json(App& app, const std::filesystem::path& path, std::string_view key, const json& value);
Status delete_store_key(App& app, const std::filesystem::path& path, std::string_view key);
Status delete_store_keys(App& app, const std::filesystem::path& path, std::span<const std::string_view> keys);

// The compact JSON object text of a map (members in key order, values as strings).
std::string encode_store_map(const StoreMap& map);

}  // namespace ravu2::store
