#pragma once
// The remembered sign-in: login identity (secure store), password (credential
// store) and the login cache document ("login-cache.json"), all sealed.

#include <optional>
#include <string>

#include "core/app_error.hpp"

namespace ravu2 {
class App;
}

namespace ravu2::store {

inline constexpr std::string_view kLoginIdentityKey = "auth.login.identity";
inline constexpr std::string_view kLoginPasswordKey = "auth.login.password";
inline constexpr std::string_view kLegacyLoginCacheKey = "auth.login.cache";

// The remembered e-mail, trimmed; none when absent, blank or not a string.
Result<std::optional<std::string>> get_login_identity(App& app);
Status set_login_identity(App& app, const std::string& email);
Status clear_login_identity(App& app);
// Removes "auth.session" and "auth.credentials" (rewrites only when present).
Status prune_legacy_session_keys(App& app);
// Removes "auth.login.cache" from the secure store (start-up).
Status discard_legacy_login_cache(App& app);

// The remembered password exactly as stored; none when absent, blank-only or not a string.
// A stored value that is not JSON is removed.
Result<std::optional<std::string>> get_login_password(App& app);
Status delete_credential_key(App& app);

// After a successful sign-in: identity, then password, then the sealed login
// cache file, then the legacy cache key is dropped. Stops at the first failure.
Status persist_login_state(App& app, const std::string& email, const std::string& password,
                           const ordered_json& login_cache);
// Seals and atomically writes "login-cache.json" (step 3 of persist_login_state),
// the members in the order the record keeps them.
Status write_login_cache(App& app, const ordered_json& login_cache);

// The login cache document; none when no password is remembered (the cache is
// then deleted), when the file is missing, or when it cannot be decoded.
Result<std::optional<json>> load_login_cache_raw(App& app);
// The same document with its members in the order they were stored (the
// service's order), for what is handed on to the pages.
Result<std::optional<ordered_json>> load_login_cache_ordered(App& app);
// Deletes "login-cache.json" (missing is fine) and the legacy key.
Status clear_login_cache(App& app);
// The trimmed "user"/"email" of a cache document.
std::optional<std::string> login_cache_email(const json& cache);
// The e-mail of the remembered login: none without a password; else the identity, else the cache's.
Result<std::optional<std::string>> get_login_email(App& app);

}  // namespace ravu2::store
