/*
 * Holds the random 32-byte key that seals the store files, and seals and opens text with it. seal
 * and open fetch the key through load_or_create_key on each call, so the file is the only copy
 * kept between calls. Threads are kept apart by a mutex, processes by creating the file
 * exclusively.
 */
#include "store/store_key.hpp"

#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/atomic_file.hpp"
#include "store/store.hpp"

namespace ravu2::store {

namespace fs = std::filesystem;
using crypto::Key;

namespace {

// A function-local static is built on first use, and C++ makes that thread-safe.
std::mutex& key_mutex() {
    static std::mutex m;
    return m;
}

AppError key_write_error(const std::string& reason) {
    return app_error("APP_STORE_CRYPTO_FAILED", "Failed to write store key", json{{"reason", reason}});
}

}  // namespace

Result<Key> load_or_create_key_at(const fs::path& key_path) {
    std::lock_guard guard(key_mutex());
    // Another round is needed when a different process wins the creation: the next read then picks
    // up its key. The limit keeps a file that keeps changing from looping forever.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto read = files::read_whole_file(key_path);
        if (read.bytes) {
            if (read.bytes->size() == 32) {
                Key key;
                std::memcpy(key.data(), read.bytes->data(), 32);
                return key;
            }
            // A key of the wrong length cannot open anything; keep it for inspection.
            auto aside = files::move_aside_corrupt(key_path);
            if (!aside)
                return fail("APP_STORE_CRYPTO_FAILED", "Failed to write store key",
                            json{{"reason", "could not move the unusable key file aside"}});
            spdlog::warn("[store] Store key at {} had {} bytes; kept aside as {}", key_path.string(),
                         read.bytes->size(), aside->string());
        } else if (!read.missing) {
            // The file exists but cannot be read. Making a new key here would leave everything
            // sealed with the old one unopenable.
            return fail("APP_STORE_CRYPTO_FAILED", "Failed to read store key",
                        json{{"reason", read.error}, {"path", key_path.string()}});
        }
        Key key;
        if (auto r = crypto::fill_random(key); !r) return std::unexpected(r.error());
        if (!key_path.has_parent_path())
            return fail("APP_STORE_CRYPTO_FAILED", "Store key path has no parent directory",
                        json{{"path", key_path.string()}});
        // Exclusive, not replacing: overwriting a key that another process has just created would
        // cut it off from the data it seals.
        auto created = files::atomic_create_exclusive(
            key_path, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
        if (created.error) return std::unexpected(key_write_error(*created.error));
        if (created.created) {
            ::chmod(key_path.c_str(), 0600);
            return key;
        }
        // Another process created it first: read theirs.
    }
    return std::unexpected(key_write_error("store key changed while it was being created"));
}

Result<Key> load_or_create_key(App& app) {
    auto path = app_data_file(app, kStoreKeyFileName);
    if (!path) return std::unexpected(path.error());
    return load_or_create_key_at(*path);
}

Result<std::string> seal(App& app, std::string_view plaintext) {
    auto key = load_or_create_key(app);
    if (!key) return std::unexpected(key.error());
    return crypto::seal_with_key(*key, plaintext);
}

// A key that cannot be loaded and a text that does not open both give none, so callers cannot tell
// them apart here.
std::optional<std::string> open(App& app, std::string_view text) {
    auto key = load_or_create_key(app);
    if (!key) return std::nullopt;
    return crypto::open_with_key(*key, text);
}

}  // namespace ravu2::store
