#pragma once
// The installation's sealing key file (<data dir>/.store.key) and sealing with it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "crypto/crypto.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::store {

inline constexpr std::string_view kStoreKeyFileName = ".store.key";

// The 32-byte sealing key in <data dir>/.store.key, created on first use.
// A missing file gets a new key; a file of another length is kept aside as
// ".store.key.corrupt-<unix ms>" and replaced; any other read failure is
// "APP_STORE_CRYPTO_FAILED" and leaves the file alone. Creation is serialised.
Result<crypto::Key> load_or_create_key(App& app);
// The same for an explicit key path (used by the App form and by tests).
Result<crypto::Key> load_or_create_key_at(const std::filesystem::path& key_path);

// Seals with the installation's key ({"v":1,"nonce":..,"ct":..}).
Result<std::string> seal(App& app, std::string_view plaintext);
// Opens an envelope sealed with the installation's key; none for anything else.
std::optional<std::string> open(App& app, std::string_view text);

}  // namespace ravu2::store
