/*
 * Keeps a login in three places: the identity in the secure store, the password in the credential
 * store and the sealed login cache in a file of its own. Saving writes them in that order and then
 * drops the legacy cache entry. The password is the gate for reading: without it the email lookup
 * answers none, and loading the cache deletes the cache file. Loading also accepts older, unsealed
 * forms of the cache.
 */
#include "store/login_store.hpp"
#include "core/json_strict.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "crypto/crypto.hpp"
#include "core/atomic_file.hpp"
#include "store/store.hpp"
#include "core/text.hpp"
#include "store/store_key.hpp"

namespace ravu2::store {

namespace fs = std::filesystem;

// Runs before the identity is read or set, so even a read can change the store, and a failed
// delete ends it with that error.
Status prune_legacy_session_keys(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    std::string_view keys[] = {"auth.session", "auth.credentials"};
    return delete_store_keys(app, *path, keys);
}

Status discard_legacy_login_cache(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    return delete_store_key(app, *path, kLegacyLoginCacheKey);
}

Result<std::optional<std::string>> get_login_identity(App& app) {
    if (auto r = prune_legacy_session_keys(app); !r) return std::unexpected(r.error());
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto value = get_store_json(app, *path, kLoginIdentityKey);
    if (!value) return std::unexpected(value.error());
    // A missing, non-string or blank identity is an empty result; errors are kept for a store that
    // fails.
    if (!*value || !(*value)->is_string()) return std::optional<std::string>{};
    auto t = trim((*value)->get_ref<const std::string&>());
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(t));
}

Status set_login_identity(App& app, const std::string& email) {
    if (auto r = prune_legacy_session_keys(app); !r) return r;
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    return set_store_json(app, *path, kLoginIdentityKey, json(email));
}

Status clear_login_identity(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    return delete_store_key(app, *path, kLoginIdentityKey);
}

Status delete_credential_key(App& app) {
    auto path = app_data_file(app, kCredentialStoreFile);
    if (!path) return std::unexpected(path.error());
    return update_store(app, *path, kCredentialReadFailed, kCredentialWriteFailed, [](StoreMap& map) -> Result<bool> {
        // The answer says whether the map changed: false when no password was stored.
        return map.erase(std::string(kLoginPasswordKey)) > 0;
    });
}

// The map holds JSON text, so the password abc is stored with its quotes, as "abc", and must be
// parsed before use.
Result<std::optional<std::string>> get_login_password(App& app) {
    auto path = app_data_file(app, kCredentialStoreFile);
    if (!path) return std::unexpected(path.error());
    auto map = read_store(app, *path, kCredentialReadFailed);
    if (!map) return std::unexpected(map.error());
    auto it = map->find(std::string(kLoginPasswordKey));
    if (it == map->end()) return std::optional<std::string>{};
    json value = parse_json_or_discarded(it->second);
    // Text that does not parse is deleted and then treated as no password. Valid JSON of another
    // type gives the same answer but is left in place.
    if (value.is_discarded()) {
        if (auto r = delete_credential_key(app); !r) return std::unexpected(r.error());
        return std::optional<std::string>{};
    }
    if (!value.is_string()) return std::optional<std::string>{};
    // A password may begin or end with blanks; only a blank-only value means "none".
    auto password = value.get<std::string>();
    if (is_blank(password)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(password));
}

Status write_login_cache(App& app, const ordered_json& login_cache) {
    auto path = app_data_file(app, kLoginCacheFile);
    if (!path) return std::unexpected(path.error());
    std::string text;
    // dump throws on strings that are not valid UTF-8. Encoding and sealing finish before the file
    // is touched, so a failure there leaves the old cache intact.
    try {
        text = login_cache.dump();
    } catch (const json::exception& e) {
        return fail(std::string(kWriteFailed), "Failed to encode JSON file",
                    json{{"reason", e.what()}, {"path", path->string()}});
    }
    auto sealed = store::seal(app, text);
    if (!sealed) return std::unexpected(sealed.error());
    if (!path->has_parent_path())
        return fail(std::string(kWriteFailed), "JSON file path has no parent directory", json{{"path", path->string()}});
    auto lock = files::lock_file(*path);
    if (auto err = files::atomic_replace(*path, *sealed))
        return fail(std::string(kWriteFailed), "Failed to write JSON file",
                    json{{"reason", *err}, {"path", path->string()}});
    return {};
}

// The password must be stored before the cache, because a load that finds no password deletes the
// cache. A failing step ends the sequence and leaves the earlier ones in place; nothing is rolled
// back.
Status persist_login_state(App& app, const std::string& email, const std::string& password,
                           const ordered_json& login_cache) {
    if (auto r = set_login_identity(app, email); !r) return r;
    auto cred_path = app_data_file(app, kCredentialStoreFile);
    if (!cred_path) return std::unexpected(cred_path.error());
    std::string encoded;
    try {
        encoded = json(password).dump();
    } catch (const json::exception& e) {
        return fail(std::string(kCredentialWriteFailed), "Failed to encode credential value",
                    json{{"key", std::string(kLoginPasswordKey)}, {"reason", e.what()}});
    }
    auto r = update_store(app, *cred_path, kCredentialReadFailed, kCredentialWriteFailed,
                          [&](StoreMap& map) -> Result<bool> {
                              map[std::string(kLoginPasswordKey)] = encoded;
                              return true;
                          });
    if (!r) return r;
    if (auto w = write_login_cache(app, login_cache); !w) return w;
    return discard_legacy_login_cache(app);
}

Status clear_login_cache(App& app) {
    auto path = app_data_file(app, kLoginCacheFile);
    if (!path) return std::unexpected(path.error());
    {
        auto lock = files::lock_file(*path);
        // A file that is already gone counts as deleted, so a repeated call is no error here.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            return fail(std::string(kWriteFailed), "Failed to delete file",
                        json{{"reason", std::string(std::strerror(errno))}, {"path", path->string()}});
    }
    return discard_legacy_login_cache(app);
}

namespace {

// J decides the key order of the result: json sorts the keys, ordered_json keeps them as they
// stand in the file.
template <class J>
Result<std::optional<J>> load_login_cache_as(App& app) {
    auto parse = [](std::string_view text) -> std::optional<J> {
        auto doc = parse_json_bounded<J>(text);
        if (!doc) return std::nullopt;
        return std::move(*doc);
    };
    auto password = get_login_password(app);
    if (!password) return std::unexpected(password.error());
    // No password means signed out, so a leftover cache is removed. Loading can therefore delete
    // data, and a failed removal fails the load.
    if (!*password) {
        if (auto r = clear_login_cache(app); !r) return std::unexpected(r.error());
        return std::optional<J>{};
    }
    auto path = app_data_file(app, kLoginCacheFile);
    if (!path) return std::unexpected(path.error());
    files::ReadOutcome read;
    {
        auto lock = files::lock_file(*path);
        read = files::read_whole_file(*path);
    }
    if (!read.bytes) {
        if (read.missing) return std::optional<J>{};
        return fail(std::string(kReadFailed), "Failed to read JSON file",
                    json{{"reason", read.error}, {"path", path->string()}});
    }
    const std::string& bytes = *read.bytes;
    // The key is fetched before the format is known, so a key failure fails the load even for a
    // file that is not sealed.
    auto key = store::load_or_create_key(app);
    if (!key) return std::unexpected(key.error());
    // Bytes that are not UTF-8 skip the key and are tried in the scrambled form alone; if that
    // gives no JSON, the result is empty.
    if (!is_valid_utf8(bytes)) return parse(crypto::scramble(bytes));
    if (auto opened = crypto::open_with_key(*key, bytes)) {
        auto doc = parse(*opened);
        // Once the key opens the file its content has to be JSON, so a mismatch is an error here,
        // not an empty result as for the other forms.
        if (!doc)
            return fail("APP_STORE_INVALID_JSON", "JSON file is invalid",
                        json{{"reason", "sealed content is not JSON"}, {"path", path->string()}});
        return doc;
    }
    // Text the key does not open is tried as scrambled JSON, then as plain JSON, and the first
    // that parses wins.
    if (auto doc = parse(crypto::scramble(bytes))) return doc;
    if (auto doc = parse(bytes)) return doc;
    spdlog::warn("[store] Failed to parse JSON file at \"{}\". Returning None.", path->string());
    return std::optional<J>{};
}

}  // namespace

Result<std::optional<json>> load_login_cache_raw(App& app) { return load_login_cache_as<json>(app); }
Result<std::optional<ordered_json>> load_login_cache_ordered(App& app) { return load_login_cache_as<ordered_json>(app); }

// Looks up user.email; a missing level, as in {"user": {}}, or a parent that is not an object
// gives none.
std::optional<std::string> login_cache_email(const json& cache) {
    if (!cache.is_object()) return std::nullopt;
    auto user = cache.find("user");
    if (user == cache.end() || !user->is_object()) return std::nullopt;
    auto email = user->find("email");
    if (email == user->end()) return std::nullopt;
    return trimmed_string(&*email);
}

// With no password there is no email, even if an identity is stored. Otherwise the identity wins
// over the address in the cache, which is read just when no identity is found and is not written
// back.
Result<std::optional<std::string>> get_login_email(App& app) {
    auto password = get_login_password(app);
    if (!password) return std::unexpected(password.error());
    if (!*password) return std::optional<std::string>{};
    auto identity = get_login_identity(app);
    if (!identity) return identity;
    if (*identity) return identity;
    auto cache = load_login_cache_raw(app);
    if (!cache) return std::unexpected(cache.error());
    if (!*cache) return std::optional<std::string>{};
    return login_cache_email(**cache);
}

}  // namespace ravu2::store
