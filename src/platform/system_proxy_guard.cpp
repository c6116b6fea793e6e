/*
 * Keeps a record on disk of what the desktop proxy was and what it was changed to, so that a later
 * run can undo the change. Writing goes from a SystemProxyGuardData through JSON text to an atomic
 * file replacement. Restoring reads the file back, picks the snapshot the desktop should still
 * match, and hands the decision to the linux proxy code. The outcome decides the fate of the file:
 * it is deleted when nothing is left to undo, and kept, with a failed attempt noted in it, when
 * the restore must be tried again. A new start first has to get an old record out of the way.
 */
#include "platform/system_proxy_guard.hpp"
#include "core/json_strict.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/linux/gnome_proxy.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"

namespace ravu2::platform {
namespace {

using ojson = nlohmann::ordered_json;
using Err = std::unexpected<std::string>;

// Writes a missing snapshot as null, so the key stays in the text; the reader takes null and an
// absent key alike as no snapshot.
ojson opt_snapshot(const std::optional<SystemProxySnapshot>& s) { return s ? snapshot_to_json(*s) : ojson(nullptr); }

// Reads a non-negative integer that must fit T. A float such as 4.0, a negative number or a null
// is refused as a wrong type.
template <class T>
std::expected<T, std::string> read_unsigned(const ojson& v, const char* key) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return Err(std::string("invalid type for `") + key + "`");
    auto n = v.get<std::uint64_t>();
    // Compared at 64 bits before narrowing: a port of 70000 is refused here, where a bare cast to
    // 16 bits would turn it into 4464.
    if (n > std::numeric_limits<T>::max()) return Err(std::string("invalid value for `") + key + "`");
    return static_cast<T>(n);
}

}  // namespace

std::string guard_to_text(const SystemProxyGuardData& g) {
    ojson j = ojson::object();
    j["version"] = g.version;
    j["owner"] = g.owner;
    j["user_sid"] = g.user_sid;
    j["stage"] = g.stage;
    j["gui_pid"] = g.gui_pid;
    j["runtime_pid"] = g.runtime_pid;
    j["runtime_binary_path"] = g.runtime_binary_path;
    j["runtime_started_at_ms"] = g.runtime_started_at_ms;
    j["requested_port"] = g.requested_port;
    j["active_port"] = g.active_port;
    j["listen_address"] = g.listen_address;
    j["applied_proxy_server"] = g.applied_proxy_server;
    j["previous_proxy"] = opt_snapshot(g.previous_proxy);
    j["applied_proxy"] = opt_snapshot(g.applied_proxy);
    j["restore_attempted"] = g.restore_attempted;
    j["failed_restore_proxy"] = opt_snapshot(g.failed_restore_proxy);
    j["started_at_ms"] = g.started_at_ms;
    // Indent -1 gives one compact line. The replace handler puts U+FFFD in place of invalid UTF-8,
    // which a file path may contain; the default handler would throw and no record would be
    // written.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Collects the fields through small readers that share the parsed object, and gives back either a
// whole record or the first error. Keys that no reader asks for are ignored, and optional keys
// that are absent keep the defaults of SystemProxyGuardData.
std::expected<SystemProxyGuardData, std::string> guard_from_text(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return Err(parsed.error());
    const ojson& j = *parsed;
    if (!j.is_object()) return Err("not an object");
    SystemProxyGuardData g;
    // Tells an absent key (nullptr) from one holding null. For text and numbers null is therefore
    // a wrong type, even where the field is optional; the snapshot reader alone accepts it.
    auto need = [&](const char* key) -> const ojson* { return j.contains(key) ? &j.at(key) : nullptr; };
    auto str = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
        const ojson* v = need(key);
        if (!v) {
            if (required) return Err(std::string("missing field `") + key + "`");
            return {};
        }
        if (!v->is_string()) return Err(std::string("invalid type for `") + key + "`");
        out = v->get<std::string>();
        return {};
    };
    auto num = [&]<class T>(const char* key, T& out, bool required) -> std::expected<void, std::string> {
        const ojson* v = need(key);
        if (!v) {
            if (required) return Err(std::string("missing field `") + key + "`");
            return {};
        }
        auto r = read_unsigned<T>(*v, key);
        if (!r) return Err(r.error());
        out = *r;
        return {};
    };
    auto snap = [&](const char* key, std::optional<SystemProxySnapshot>& out) -> std::expected<void, std::string> {
        const ojson* v = need(key);
        if (!v || v->is_null()) return {};
        auto r = snapshot_from_json(*v);
        if (!r) return Err(r.error());
        out = *r;
        return {};
    };
    // The initialisers run in the order listed and do not stop at a failure, so g may be partly
    // filled by the time the loop below looks. The loop reports the earliest failure in this list:
    // with both `owner` and `stage` missing, the error names `owner`.
    std::expected<void, std::string> steps[] = {
        num("version", g.version, true),
        str("owner", g.owner, true),
        str("user_sid", g.user_sid, true),
        str("stage", g.stage, true),
        num("gui_pid", g.gui_pid, false),
        num("runtime_pid", g.runtime_pid, true),
        str("runtime_binary_path", g.runtime_binary_path, false),
        num("runtime_started_at_ms", g.runtime_started_at_ms, false),
        num("requested_port", g.requested_port, true),
        num("active_port", g.active_port, true),
        str("listen_address", g.listen_address, true),
        str("applied_proxy_server", g.applied_proxy_server, true),
        snap("previous_proxy", g.previous_proxy),
        snap("applied_proxy", g.applied_proxy),
        snap("failed_restore_proxy", g.failed_restore_proxy),
        num("started_at_ms", g.started_at_ms, true),
    };
    for (auto& s : steps)
        if (!s) return Err(s.error());
    // An absent key leaves the flag false, meaning no restore has failed yet; a null or a number
    // makes the whole record invalid.
    if (const ojson* v = need("restore_attempted")) {
        if (!v->is_boolean()) return Err("invalid type for `restore_attempted`");
        g.restore_attempted = v->get<bool>();
    }
    return g;
}

// Only computes the path. Neither the folder nor the file need exist, and the folder is made by
// write_system_proxy_guard.
Result<std::filesystem::path> system_proxy_guard_path(App& app) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "runtime" / "system-proxy-guard.json";
}

}  // namespace ravu2::platform

namespace ravu2::platform {
namespace {

using platform::SystemProxyGuardData;
using platform::SystemProxySnapshot;
namespace pl = platform::linux;

// Replaces `target` whole through a temporary sibling (file and folder synced).
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::string& text) {
    if (auto err = files::atomic_replace(target, text)) return std::unexpected(*err);
    return {};
}

// The one error for a guard that could not be worked off, whether reading the file or restoring
// the desktop failed; the reason carries the difference.
AppError clear_failed(const std::string& reason) {
    return app_error("SYSTEM_PROXY_GUARD_CLEAR_FAILED", "Failed to restore the system proxy recovery state",
                     json{{"reason", reason}});
}

// The error_code overload keeps a failed removal from throwing. Callers get no result, so code
// that depends on the file being gone has to look for it again, as
// ensure_linux_system_proxy_guard_resolved_before_start does.
void delete_guard(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    spdlog::info("[vpn] event=system-proxy.guard.cleared");
}

// Writes the record back over the file it was read from, which is why no folder is created here,
// unlike in write_system_proxy_guard.
Status persist_failed_attempt(const std::filesystem::path& path, const SystemProxyGuardData& guard) {
    if (!path.has_parent_path())
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "System proxy guard path has no parent directory",
                    json{{"path", path_to_string(path)}});
    auto r = replace_file(path, platform::guard_to_text(guard));
    if (!r)
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "Failed to persist system proxy restore failure state",
                    json{{"path", path_to_string(path)}, {"reason", r.error()}});
    return {};
}

}  // namespace

// Builds a fresh record and replaces the file whole. The path is checked and the text encoded
// before the disk is touched, so a failure in those steps leaves an existing guard as it was.
Status write_system_proxy_guard(App& app, std::uint16_t active_port, std::uint16_t requested_port,
                                const std::string& listen_address, std::uint32_t runtime_pid,
                                const std::filesystem::path& runtime_binary_path, std::uint64_t runtime_started_at_ms,
                                const std::string& stage, const std::optional<SystemProxySnapshot>& previous_proxy,
                                const std::optional<SystemProxySnapshot>& applied_proxy) {
    auto path = platform::system_proxy_guard_path(app);
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path() || path->parent_path().empty())
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "System proxy guard path has no parent directory",
                    json{{"path", path_to_string(*path)}});
    SystemProxyGuardData g;
    // failed_restore_proxy is left empty here, so a snapshot from an earlier failed restore does
    // not carry over into the new record.
    g.stage = stage;
    g.gui_pid = static_cast<std::uint32_t>(::getpid());
    g.runtime_pid = runtime_pid;
    g.runtime_binary_path = path_to_string(runtime_binary_path);
    g.runtime_started_at_ms = runtime_started_at_ms;
    g.requested_port = requested_port;
    g.active_port = active_port;
    g.listen_address = listen_address;
    g.applied_proxy_server = "127.0.0.1:" + std::to_string(active_port);
    g.previous_proxy = previous_proxy;
    g.applied_proxy = applied_proxy;
    g.started_at_ms = now_ms_u64();
    std::string text;
    // Turns an exception raised while the JSON is built into a Status, as callers expect errors in
    // that form.
    try {
        text = platform::guard_to_text(g);
    } catch (const std::exception& e) {
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "Failed to encode system proxy guard",
                    json{{"path", path_to_string(*path)}, {"reason", e.what()}});
    }
    // Must come before the write, because the replacement goes through a temporary file in this
    // same folder.
    std::error_code ec = files::create_private_directories(path->parent_path());
    if (ec)
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "Failed to create system proxy guard directory",
                    json{{"path", path_to_string(*path)}, {"reason", ec.message()}});
    if (auto r = replace_file(*path, text); !r)
        return fail("SYSTEM_PROXY_GUARD_WRITE_FAILED", "Failed to atomically write system proxy guard",
                    json{{"path", path_to_string(*path)}, {"reason", r.error()}});
    spdlog::info("[vpn] event=system-proxy.guard.write version=4 stage={} activePort={}", stage, active_port);
    return {};
}

namespace {

// Does the work of both public restores; before_stop is null for the ordinary one. Success does
// not prove that the file is gone: one branch keeps it and still returns success. An error means
// the file was left in place for another try.
Status restore_from_guard(App& app, const SystemProxySnapshot* before_stop) {
    auto path = platform::system_proxy_guard_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    auto st = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(st)) return {};

    auto content = files::read_file_or_errno(*path);
    if (!content) {
        const int err = content.error();
        std::string reason = std::string("Os { code: ") + std::to_string(err) + ", message: \"" + std::strerror(err) + "\" }";
        spdlog::error("[vpn] event=system-proxy.guard.read_failed path={} reason={}; retaining guard file",
                      path_to_string(*path), reason);
        // A file that exists but cannot be read may still hold the only copy of the previous
        // settings, so it is not treated as corrupt and stays on disk.
        return std::unexpected(clear_failed(std::strerror(err)));
    }
    const std::string& text = *content;

    auto guard = platform::guard_from_text(text);
    if (guard) {
        // Chooses what the desktop is expected to show. A failed restore may have changed some
        // settings already, so after one the snapshot taken at that moment is used. Otherwise, or
        // if that snapshot is missing, the settings applied at the start are used.
        const auto& comparison =
            guard->restore_attempted && guard->failed_restore_proxy ? guard->failed_restore_proxy : guard->applied_proxy;
        auto r = before_stop ? pl::restore_system_proxy_if_matching(guard->applied_proxy_server, guard->previous_proxy, comparison, *before_stop)
                         : pl::restore_system_proxy_if_matching(guard->applied_proxy_server, guard->previous_proxy, comparison);
        // The result has three outcomes: true means the desktop was put back, false that it did
        // not match and was left, and an error that the restore failed. Only true and false can
        // lead to deleting the guard.
        if (r && *r) {
            delete_guard(*path);
            return {};
        }
        if (r) {
            // An earlier attempt failed and no snapshot of its result was recorded, so a mismatch
            // cannot be told apart from a half-finished restore. The guard is kept, though success
            // is returned.
            if (guard->restore_attempted && !guard->failed_restore_proxy) {
                spdlog::warn("[vpn] System proxy restore state is unknown after a previous failed attempt; retaining guard");
                return {};
            }
            // Reached on a first attempt too, when the desktop differs from the applied snapshot.
            // Restoring now would overwrite settings chosen since, so the record is dropped.
            spdlog::info(
                "[vpn] Current Linux proxy settings differ from the failed restore snapshot; assuming a later user change and clearing the guard");
            delete_guard(*path);
            return {};
        }
        spdlog::error("[vpn] event=system-proxy.guard.restore_failed reason={}; retaining guard file", r.error().debug());
        // Notes the failure together with what the desktop shows now, which becomes the comparison
        // for the next attempt. If that reading yields nothing, a later mismatch ends in the
        // branch that keeps the guard. Failing to save the note is only logged, so the caller
        // still gets the restore error.
        SystemProxyGuardData updated = *guard;
        updated.restore_attempted = true;
        updated.failed_restore_proxy = pl::get_current_system_proxy_state();
        if (auto p = persist_failed_attempt(*path, updated); !p)
            spdlog::warn("[vpn] Failed to persist system proxy restore failure state: {}", to_debug_string(p.error()));
        return std::unexpected(clear_failed(r.error().message));
    }

    // The form written by earlier versions: only a port.
    json legacy = parse_json_or_discarded(text);
    if (!legacy.is_discarded() && legacy.is_object() && legacy.contains("port") &&
        (legacy["port"].is_number_unsigned() || (legacy["port"].is_number_integer() && legacy["port"].get<std::int64_t>() >= 0))) {
        std::string endpoint = "127.0.0.1:" + std::to_string(legacy["port"].get<std::uint64_t>());
        auto r = before_stop ? pl::restore_system_proxy_if_matching(endpoint, std::nullopt, std::nullopt, *before_stop)
                         : pl::restore_system_proxy_if_matching(endpoint, std::nullopt, std::nullopt);
        if (!r) {
            spdlog::error("[vpn] event=system-proxy.guard.restore_failed reason={}; retaining legacy guard file", r.error().debug());
            return std::unexpected(clear_failed(r.error().message));
        }
        // Cleared whether or not the desktop matched, since only an error keeps a file of this
        // form. It has no field in which a failed attempt could be noted.
        delete_guard(*path);
        return {};
    }
    // Neither form: nothing tells what the desktop showed before, so it is left alone.
    std::error_code removed;
    // Removing it also keeps an unreadable record from blocking later starts, which are refused
    // while a guard file is present.
    std::filesystem::remove(*path, removed);
    spdlog::warn("[vpn] event=system-proxy.guard.corrupt reason={}; removed without touching the desktop proxy settings",
                 guard.error());
    return {};
}

}  // namespace

Status restore_system_proxy_from_guard(App& app) { return restore_from_guard(app, nullptr); }

Status restore_system_proxy_from_guard_after_crash(App& app, const SystemProxySnapshot& before_stop) {
    return restore_from_guard(app, &before_stop);
}

// Call this before write_system_proxy_guard, which replaces an existing record and with it the
// previous settings stored there.
Status ensure_linux_system_proxy_guard_resolved_before_start(App& app) {
    auto path = platform::system_proxy_guard_path(app);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(*path, ec)) || ec) return {};
    if (auto r = restore_system_proxy_from_guard(app); !r) return r;
    // The second look is needed because the restore returns success in the case where it keeps the
    // guard for an unknown state.
    if (std::filesystem::exists(std::filesystem::status(*path, ec)) && !ec)
        return fail("SYSTEM_PROXY_GUARD_CLEAR_FAILED",
                    "An unresolved Linux system proxy recovery state is still present; refusing to overwrite it",
                    json{{"path", path_to_string(*path)}});
    return {};
}

}  // namespace ravu2::platform
