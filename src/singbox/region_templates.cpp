/*
 * Copies the shipped region templates into the current version's resource directory, reads the one
 * for a region back from there, and deletes the directories of other versions. The copy and the
 * reader meet in "templatejsons" under resource_root_path, so a template can be read once an
 * install has filled that directory. The two startup entry points turn failures into log warnings,
 * while the functions they call return the error.
 */
#include "singbox/region_templates.hpp"
#include "core/atomic_file.hpp"
#include "core/json_strict.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "singbox/resources.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {
// The files an install copies; each name template_file_for_region can return has to be in this
// list, or the reader would look for a file that was not installed.
constexpr std::array<const char*, 4> kTemplateFiles = {"mainland-china.json", "russia.json", "iran.json", "other.json"};
}

// The match is exact: "Iran" or an unknown region gets other.json.
std::string template_file_for_region(std::string_view region) {
    if (region == "iran") return "iran.json";
    if (region == "russia") return "russia.json";
    if (region == "mainland-china") return "mainland-china.json";
    return "other.json";
}

// Returns the path along with the JSON, so the caller can tell whether the region's own template
// or the fallback was used.
Result<std::pair<fs::path, json>> read_template_for_region(App& app, std::string_view region) {
    const std::string file = template_file_for_region(region);
    std::vector<std::string> names{file};
    if (file != "other.json") names.push_back("other.json");
    std::vector<fs::path> candidates;
    for (const auto& n : names) {
        auto dir = resource_root_path(app);
        if (!dir) return std::unexpected(dir.error());
        candidates.push_back(*dir / "templatejsons" / n);
    }
    std::optional<fs::path> chosen;
    for (const auto& c : candidates) {
        std::error_code ec;
        // The fallback covers a template that is missing or whose status cannot be read. One that
        // exists but turns out to be unreadable or invalid is an error below, not a reason to try
        // other.json.
        if (fs::status(c, ec).type() != fs::file_type::not_found && !ec) {
            chosen = c;
            break;
        }
    }
    if (!chosen) {
        json searched = json::array();
        for (const auto& c : candidates) searched.push_back(path_to_string(c));
        return fail("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region",
                    json{{"region", std::string(region)}, {"searchedPaths", searched}});
    }
    // Needs `chosen` to be set, so it is used after the check above. It shares its error code with
    // the missing template; the details differ, with templatePath and reason in place of
    // searchedPaths.
    auto read_error = [&](const std::string& reason) {
        return fail("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot read sing-box template for region",
                    json{{"templatePath", path_to_string(*chosen)}, {"reason", reason}});
    };
    std::error_code ec;
    // Asked first because on Linux a directory can be opened as a stream and fails later, at the
    // read.
    if (fs::is_directory(*chosen, ec)) return read_error("Is a directory (os error 21)");
    std::ifstream in(*chosen, std::ios::binary);
    if (!in) return read_error("the file cannot be opened");
    std::ostringstream buf;
    buf << in.rdbuf();
    // Looks at the input stream alone: an empty file sets the fail bit on `buf`, not on `in`, and
    // goes on to the parser as empty text.
    if (in.bad()) return read_error("the file cannot be read");
    std::string text = buf.str();
    if (!is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
    auto parsed = parse_json_bounded(text);
    if (!parsed)
        return fail("SINGBOX_TEMPLATE_INVALID_JSON", "Failed to parse sing-box template JSON",
                    json{{"templatePath", path_to_string(*chosen)}, {"reason", parsed.error()}});
    return std::pair<fs::path, json>{*chosen, std::move(*parsed)};
}

bool copy_local_templates_if_available(App& app) {
    auto res = app.dir(AppDir::Resource);
    if (!res) return false;
    const fs::path shipped = *res / "sing-box" / "templates";
    std::error_code ec;
    // The whole set is checked before the target is touched, so an incomplete shipped set leaves
    // the installed templates as they were.
    for (const char* name : kTemplateFiles)
        if (!fs::exists(shipped / name, ec)) return false;
    auto version_dir = resource_root_path(app);
    if (!version_dir) return false;
    const fs::path target_dir = *version_dir / "templatejsons";
    ec = files::create_private_directories(target_dir);
    if (ec) return false;
    for (const char* name : kTemplateFiles) {
        // Removing first makes the copy create a new file, and a symbolic link in its place is
        // removed itself, not followed. An error here is overwritten by the copy's own result,
        // which decides.
        fs::remove(target_dir / name, ec);
        if (!fs::copy_file(shipped / name, target_dir / name, fs::copy_options::overwrite_existing, ec) || ec)
            return false;
    }
    return true;
}

Task<Status> ensure_templates_ready(App& app) {
    // The file work runs through app.blocking, away from the coroutine. The lambda holds `app` by
    // reference, so it has to live until the await ends.
    bool ok = co_await app.blocking([&app] { return copy_local_templates_if_available(app); });
    if (!ok)
        co_return fail("SINGBOX_TEMPLATE_INSTALL_FAILED",
                       "Failed to install pre-bundled sing-box templates from local resources");
    co_return Status{};
}

// Stops at the first failure, so directories deleted before it stay deleted and the rest wait for
// the next run.
Status cleanup_stale_resource_versions(App& app) {
    auto root = runtime_root_path(app);
    if (!root) return std::unexpected(root.error());
    const std::string version = trim(resource_settings().resource_version);
    // Refused before anything is deleted: without a current version there would be no name to
    // keep, and the version in use would look stale.
    if (version.empty()) return std::unexpected(resource_version_missing_error());
    std::error_code ec;
    fs::directory_iterator it(*root, ec);
    if (ec) {
        // With no runtime root yet there is nothing to clean, which counts as success.
        if (ec == std::errc::no_such_file_or_directory) return {};
        return fail("SINGBOX_RESOURCE_CLEANUP_FAILED", "Failed to read sing-box runtime root",
                    json{{"path", path_to_string(*root)}, {"reason", ec.message()}});
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return fail("SINGBOX_RESOURCE_CLEANUP_FAILED", "Failed to inspect sing-box runtime directory",
                        json{{"reason", ec.message()}});
        const auto& entry = *it;
        // The link itself is examined, not its target, so a symbolic link to a directory is not
        // taken for one and stays in place, as do plain files.
        auto type = entry.symlink_status(ec).type();
        if (ec)
            return fail("SINGBOX_RESOURCE_CLEANUP_FAILED", "Failed to inspect sing-box runtime entry type",
                        json{{"path", path_to_string(entry.path())}, {"reason", ec.message()}});
        if (type != fs::file_type::directory) continue;
        const std::string name = to_valid_utf8(entry.path().filename().native());
        // "cache" and "rules" are kept whatever the version.
        if (name == resource_settings().resource_version || name == "cache" || name == "rules") continue;
        fs::remove_all(entry.path(), ec);
        if (ec)
            return fail("SINGBOX_RESOURCE_CLEANUP_FAILED", "Failed to remove stale sing-box resource directory",
                        json{{"path", path_to_string(entry.path())}, {"reason", ec.message()}});
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop; without
    // this check a listing cut short would pass for a complete one.
    if (ec)
        return fail("SINGBOX_RESOURCE_CLEANUP_FAILED", "Failed to inspect sing-box runtime directory",
                    json{{"reason", ec.message()}});
    return {};
}

// A failed cleanup costs disk space alone, so it is logged and startup goes on.
void cleanup_stale_resources_on_startup(App& app) {
    if (auto st = cleanup_stale_resource_versions(app); !st)
        spdlog::warn("[app] Failed to cleanup stale sing-box resources on startup: {}", to_debug_string(st.error()));
}

void spawn_startup_template_copy(App& app) {
    // The lambda captures nothing and takes the application as a parameter: the coroutine frame
    // keeps its parameters, while captures would vanish with the temporary lambda at the end of
    // this statement. The application itself has to outlive the task.
    app.executor().spawn([](App& a) -> Task<void> {
        auto st = co_await ensure_templates_ready(a);
        if (!st) spdlog::warn("[app] Failed to refresh sing-box templates on startup: {}", to_debug_string(st.error()));
    }(app));
}

}  // namespace ravu2::singbox
