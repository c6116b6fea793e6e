/*
 * Reads and writes key/value files whose values are themselves JSON texts, sealed as a whole with
 * the installation's key. read_store picks the strict or the lenient decoder by file name, and
 * write_store produces the sealed form only, so an older form is converted by its first write.
 * Changes go through update_store, which holds the file's lock over read, change and write; the
 * set and delete functions merely supply the change. The functions lock the same path in nested
 * calls, so the lock must be re-entrant within a thread.
 */
#include "store/store.hpp"
#include "core/json_strict.hpp"

#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "crypto/crypto.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "store/store_key.hpp"

namespace ravu2::store {

namespace fs = std::filesystem;

// Only builds the path; the file need not exist. An unresolved directory is reported with the read
// code even when the caller is about to write.
Result<fs::path> app_data_file(App& app, std::string_view name) {
    auto dir = app.dir(AppDir::Data);
    if (!dir) return fail(std::string(kReadFailed), "Failed to resolve app data directory", json{{"reason", "unknown path"}});
    return *dir / std::string(name);
}

Result<fs::path> app_cache_dir(App& app) {
    auto dir = app.dir(AppDir::Cache);
    if (!dir) return fail(std::string(kReadFailed), "Failed to resolve app cache directory", json{{"reason", "unknown path"}});
    return *dir;
}

Result<fs::path> secure_store_path(App& app) { return app_data_file(app, kSecureStoreFile); }

namespace {

// Tells an envelope that did not open from a plain store. Without this check
// {"v":1,"nonce":"..","ct":".."} would pass for a store with the entries "nonce" and "ct", and the
// next write would replace the sealed data.
bool looks_sealed(const json& doc) {
    return doc.is_object() && doc.contains("v") && doc.contains("nonce") && doc.contains("ct");
}

// Takes string members only: {"a":"1","b":2} gives just "a". A document that is not an object
// gives an empty map.
StoreMap map_from(const json& doc) {
    StoreMap map;
    if (!doc.is_object()) return map;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        if (it->is_string()) map.emplace(it.key(), it->get<std::string>());
    return map;
}

AppError parse_error(std::string_view code, const std::string& reason, const fs::path& path) {
    return app_error(std::string(code), "Failed to parse store JSON", json{{"reason", reason}, {"path", path.string()}});
}

// The secure store: sealed, or plain JSON of an earlier version. Anything else
// is kept aside so that nothing overwrites it and the store can go on.
Result<StoreMap> read_strict(const crypto::Key& key, const fs::path& path, std::string_view code,
                             const std::string& bytes) {
    std::string reason;
    // The sealed and the plain form are both text, so other bytes are damage and are not worth
    // decoding.
    if (is_valid_utf8(bytes)) {
        if (auto opened = crypto::open_with_key(key, bytes)) {
            json doc = parse_json_or_discarded(*opened);
            if (!doc.is_discarded()) return map_from(doc);
            reason = "sealed content is not JSON";
        } else {
            json doc = parse_json_or_discarded(bytes);
            if (doc.is_discarded()) reason = bytes.empty() ? "file is empty" : "file is not JSON";
            else if (looks_sealed(doc)) reason = "sealed with a key that no longer opens it";
            else return map_from(doc);
        }
    } else {
        reason = "file is not UTF-8 text";
    }
    // The move has to succeed before an empty map is returned, because the caller may go on to
    // write to this path. If it fails, the error stops that write and the file stays in place.
    auto aside = files::move_aside_corrupt(path);
    if (!aside) {
        spdlog::error("[store] Secure store at \"{}\" cannot be used ({}) and could not be moved aside", path.string(),
                      reason);
        return std::unexpected(parse_error(code, reason, path));
    }
    spdlog::warn("[store] Secure store at \"{}\" cannot be used ({}); kept aside as \"{}\", continuing empty",
                 path.string(), reason, aside->string());
    return StoreMap{};
}

// Tries the forms in a fixed order. Bytes that are not UTF-8 can only be the scrambled form; text
// is tried as sealed, then scrambled, then plain, since scrambled content may happen to be valid
// UTF-8.
Result<StoreMap> read_lenient(const crypto::Key& key, const fs::path& path, std::string_view code,
                              const std::string& bytes) {
    if (!is_valid_utf8(bytes)) {
        std::string plain = crypto::scramble(bytes);
        json doc = parse_json_or_discarded(plain);
        if (doc.is_discarded()) return StoreMap{};
        return map_from(doc);
    }
    if (auto opened = crypto::open_with_key(key, bytes)) {
        json doc = parse_json_or_discarded(*opened);
        // The key did open this one, so bad content is reported as an error and not read as empty.
        if (doc.is_discarded()) return std::unexpected(parse_error(code, "sealed content is not JSON", path));
        return map_from(doc);
    }
    json doc = parse_json_or_discarded(crypto::scramble(bytes));
    if (!doc.is_discarded()) return map_from(doc);
    doc = parse_json_or_discarded(bytes);
    if (!doc.is_discarded()) return map_from(doc);
    spdlog::warn("[store] Failed to parse store JSON at \"{}\". Rebuilding empty store.", path.string());
    return StoreMap{};
}

}  // namespace

Result<StoreMap> read_store(App& app, const fs::path& path, std::string_view error_code) {
    auto lock = files::lock_file(path);
    auto read = files::read_whole_file(path);
    if (!read.bytes) {
        // No file yet, as on a first run: an empty store, without loading or creating the key.
        if (read.missing) return StoreMap{};
        return fail(std::string(error_code), "Failed to read store file",
                    json{{"reason", read.error}, {"path", path.string()}});
    }
    // Without the key nothing sealed can be told apart from damage: fail rather
    // than treat the file as unreadable (which would discard it).
    auto key = store::load_or_create_key(app);
    if (!key) return std::unexpected(key.error());
    // Compares the file name alone, so a secure store in any directory is read strictly.
    if (path.filename() == kSecureStoreFile) return read_strict(*key, path, error_code, *read.bytes);
    return read_lenient(*key, path, error_code, *read.bytes);
}

// Values are stored as strings holding JSON, so true under "a" becomes {"a":"true"}. dump throws
// on text that is not valid UTF-8, which write_store turns into an error.
std::string encode_store_map(const StoreMap& map) {
    json obj = json::object();
    for (const auto& [k, v] : map) obj[k] = v;
    return obj.dump();
}

Status write_store(App& app, const fs::path& path, const StoreMap& map, std::string_view error_code) {
    auto lock = files::lock_file(path);
    std::string text;
    try {
        text = encode_store_map(map);
    } catch (const json::exception& e) {
        return fail(std::string(error_code), "Failed to write store", json{{"reason", e.what()}, {"path", path.string()}});
    }
    // Encoding and sealing finish before the file is touched, so a failure in either leaves the
    // old content. Key errors keep their own code instead of error_code.
    auto sealed = store::seal(app, text);
    if (!sealed) return std::unexpected(sealed.error());
    if (!path.has_parent_path())
        return fail(std::string(error_code), "Store path has no parent directory", json{{"path", path.string()}});
    if (auto err = files::atomic_replace(path, *sealed))
        return fail(std::string(error_code), "Failed to write store", json{{"reason", *err}, {"path", path.string()}});
    return {};
}

Status update_store(App& app, const fs::path& path, std::string_view read_code, std::string_view write_code,
                    const std::function<Result<bool>(StoreMap&)>& mutate) {
    // Held until the write is done; released any earlier, a change saved by another holder between
    // the read and the write would be lost.
    auto lock = files::lock_file(path);
    auto map = read_store(app, path, read_code);
    if (!map) return std::unexpected(map.error());
    auto changed = mutate(*map);
    // An error from mutate drops the changed map, and the file stays as it was.
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return {};
    return write_store(app, path, *map, write_code);
}

Result<std::optional<json>> get_store_json(App& app, const fs::path& path, std::string_view key) {
    auto map = read_store(app, path, kReadFailed);
    if (!map) return std::unexpected(map.error());
    auto it = map->find(std::string(key));
    // An absent key is a success without a value; a stored "null" comes back as a value that is
    // JSON null.
    if (it == map->end()) return std::optional<json>{};
    auto parsed = parse_json_bounded(it->second);
    if (!parsed)
        return fail("APP_STORE_INVALID_JSON", "Store value JSON is invalid", json{{"key", std::string(key)}, {"reason", parsed.error()}});
    return std::optional<json>(std::move(*parsed));
}

Status set_store_json(App& app, const fs::path& path, std::string_view key, const json& value) {
    std::string text;
    try {
        // Encoded before the store is opened, so a value that cannot be encoded costs no read or
        // lock.
        text = value.dump();
    } catch (const json::exception& e) {
        return fail(std::string(kWriteFailed), "Failed to encode store value",
                    json{{"key", std::string(key)}, {"reason", e.what()}});
    }
    return update_store(app, path, kReadFailed, kWriteFailed, [&](StoreMap& map) -> Result<bool> {
        // Reports a change even when the text is the same, so setting a value rewrites the file
        // each time.
        map[std::string(key)] = text;
        return true;
    });
}

Status delete_store_keys(App& app, const fs::path& path, std::span<const std::string_view> keys) {
    return update_store(app, path, kReadFailed, kWriteFailed, [&](StoreMap& map) -> Result<bool> {
        bool removed = false;
        // |= still runs erase for the later keys after one was found; a short-circuiting || would
        // leave them in the map. With "a" and "b" both present, both go in a single write.
        for (auto k : keys) removed |= map.erase(std::string(k)) > 0;
        return removed;
    });
}

Status delete_store_key(App& app, const fs::path& path, std::string_view key) {
    std::string_view keys[] = {key};
    return delete_store_keys(app, path, keys);
}

}  // namespace ravu2::store
