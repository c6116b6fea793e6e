/*
 * Keeps the settings and the selection as JSON texts under their own keys of the secure store.
 * Loading goes through the normalisers, and nothing is cached, so each call goes back to the
 * store. load_settings may also write, guided by a marker key that records whether the port move
 * has been done. load_effective_settings lays the autostart state over its result, while
 * sync_launch_on_startup works the other way, changing the autostart entry and leaving the store
 * alone.
 */
#include "store/settings_store.hpp"
#include "core/json_strict.hpp"

#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "core/atomic_file.hpp"
#include "store/store.hpp"

namespace ravu2::store {

Result<settings::Settings> load_settings(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    // The read and the possible write back are one cycle.
    auto lock = files::lock_file(*path);
    // read_store and write_store lock the same path again while this function holds it, so
    // lock_file must stay re-entrant within a thread.
    auto map = read_store(app, *path, kReadFailed);
    if (!map) return std::unexpected(map.error());

    settings::Settings s;
    bool present = false;
    if (auto it = map->find(std::string(kSettingsKey)); it != map->end()) {
        auto parsed = parse_json_bounded(it->second);
        // Returning here leaves the marker and the unreadable text as they are; defaults are
        // written only when the record is absent.
        if (!parsed)
            return fail("APP_STORE_INVALID_JSON", "Settings JSON is invalid",
                        json{{"key", std::string(kSettingsKey)}, {"reason", parsed.error()}});
        json doc = std::move(*parsed);
        s = settings::normalize_settings_snapshot(&doc);
        present = true;
    } else {
        s = settings::default_settings();
    }

    // With the marker set the port is no longer touched, so a user who later chooses 2080 keeps
    // it.
    if (map->contains(std::string(kMixedPortMigratedKey))) {
        if (present) return s;
        std::string text;
        try {
            text = settings::to_compact_text(s);
        } catch (const json::exception& e) {
            return fail(std::string(kWriteFailed), "Failed to encode default settings", json{{"reason", e.what()}});
        }
        (*map)[std::string(kSettingsKey)] = text;
        if (auto w = write_store(app, *path, *map, kWriteFailed); !w) return std::unexpected(w.error());
        return s;
    }

    // Only exactly 2080 is moved: 2080 becomes kDefaultMixedPort, 7890 stays 7890. The marker is
    // written in both cases, so this step is not repeated.
    if (s.mixed_port == 2080) s.mixed_port = settings::kDefaultMixedPort;
    std::string text;
    try {
        text = settings::to_compact_text(s);
    } catch (const json::exception& e) {
        return fail(std::string(kWriteFailed), "Failed to encode migrated settings", json{{"reason", e.what()}});
    }
    (*map)[std::string(kMixedPortMigratedKey)] = "true";
    (*map)[std::string(kSettingsKey)] = text;
    // Marker and settings go out in one write, so the marker cannot be stored without the moved
    // port. If it fails, the load fails too and the next load tries again.
    if (auto w = write_store(app, *path, *map, kWriteFailed); !w) return std::unexpected(w.error());
    spdlog::info("[settings] event=mixed-port.migrated targetPort={}", s.mixed_port);
    return s;
}

Status save_settings(App& app, const settings::Settings& s) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    return set_store_json(app, *path, kSettingsKey, settings::to_json(s));
}

Result<settings::Settings> load_effective_settings(App& app) {
    auto s = load_settings(app);
    if (!s) return s;
    const LoginAutostart* facility = app.autostart();
    if (facility == nullptr) return s;
    auto enabled = facility->is_enabled();
    if (!enabled)
        return fail("AUTOSTART_STATUS_FAILED", "Failed to read launch on startup status",
                    json{{"reason", enabled.error()}});
    // Changes the returned copy only; the stored value stays as it was.
    s->launch_on_startup = *enabled;
    return s;
}

Status sync_launch_on_startup(App& app, bool enabled) {
    const LoginAutostart* facility = app.autostart();
    if (facility == nullptr)
        return fail("AUTOSTART_STATUS_FAILED", "Failed to read launch on startup status",
                    json{{"reason", "Autostart manager is not available"}});
    auto current = facility->is_enabled();
    if (!current)
        return fail("AUTOSTART_STATUS_FAILED", "Failed to read launch on startup status",
                    json{{"reason", current.error()}});
    // Already matching, so the facility is not asked to change anything.
    if (*current == enabled) return {};
    if (enabled) {
        if (auto r = facility->enable(); !r)
            return fail("AUTOSTART_ENABLE_FAILED", "Failed to enable launch on startup", json{{"reason", r.error()}});
        return {};
    }
    if (auto r = facility->disable(); !r)
        return fail("AUTOSTART_DISABLE_FAILED", "Failed to disable launch on startup", json{{"reason", r.error()}});
    return {};
}

Result<UserSelection> load_selection(App& app) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    auto value = get_store_json(app, *path, kSelectionKey);
    if (!value) return std::unexpected(value.error());
    // A missing record is passed as null, which leaves the result to the normaliser.
    return normalize_selection_snapshot(*value ? &**value : nullptr);
}

Status save_selection(App& app, const UserSelection& selection) {
    auto path = secure_store_path(app);
    if (!path) return std::unexpected(path.error());
    return set_store_json(app, *path, kSelectionKey, to_json(selection));
}

}  // namespace ravu2::store
