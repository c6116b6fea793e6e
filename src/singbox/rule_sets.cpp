/*
 * Downloads the remote rule sets listed in a region template and replaces the local copies that
 * are missing or too old. A trigger spawns the task, which waits, loads the settings, picks the
 * template and hands its document to the refresh. A process-wide permit lets one refresh run at a
 * time. Failures are not returned to the caller: a bad entry or download is skipped, usually with
 * a log line, and the loop goes on with the next one.
 */
#include "singbox/rule_sets.hpp"

#include <chrono>

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "singbox/region_templates.hpp"
#include "singbox/resources.hpp"
#include "core/atomic_file.hpp"
#include "core/json_values.hpp"
#include "store/settings_store.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// Serialises refreshes so two of them never race on the same files.
AsyncPermit& refresh_permit() {
    // The single instance is what serialises callers; separate permits would not exclude each
    // other.
    static AsyncPermit permit;
    return permit;
}

// The name comes from a URL and is joined to the rules directory. Refusing "/" and a leading "."
// keeps names such as ".." from leading out of it.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Age in whole seconds from the modification time; none when unknown or in the future.
std::optional<long long> file_age_seconds(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const auto now = std::chrono::system_clock::now();
    // A file dated in the future has no usable age, so the caller treats it as stale and downloads
    // it again.
    if (mtime > now) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
}

}  // namespace

// "host/a/geo.srs" gives "geo.srs", while "host/a/geo.srs?x=1" gives none, because the query stays
// in the name and "?" is not accepted.
std::optional<std::string> rule_set_file_name(std::string_view url) {
    auto slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (!is_plain_name(name)) return std::nullopt;
    return std::string(name);
}

// The document is taken by value because the loop holds pointers into it across suspensions. The
// permit is held until the coroutine ends, downloads included.
Task<void> refresh_remote_rule_sets(App& app, json template_doc) {
    auto guard = co_await refresh_permit().acquire();
    const json* list = json_member(json_member(template_doc, "route"), "rule_set");
    if (list == nullptr || !list->is_array()) co_return;
    auto rules_dir = runtime_rules_dir(app);
    if (!rules_dir) co_return;

    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto type = entry.find("type");
        auto url_it = entry.find("url");
        if (type == entry.end() || !type->is_string() || *type != "remote") continue;
        if (url_it == entry.end() || !url_it->is_string()) continue;
        const std::string url = url_it->get<std::string>();
        const auto slash = url.rfind('/');
        // A URL ending in "/" has no file name and is passed over silently, before the name check
        // that would log a warning.
        if ((slash == std::string::npos ? url : url.substr(slash + 1)).empty()) continue;
        auto name = rule_set_file_name(url);
        if (!name) {
            spdlog::warn("[ruleset] Skipping rule set with unsafe file name in URL {}", url);
            continue;
        }
        const fs::path target = *rules_dir / *name;
        // With the default limit of 86400 a file aged 86399 s is kept and one aged 86400 s is
        // fetched. An unknown age also leads to a download.
        if (auto age = file_age_seconds(target); age && *age < resource_settings().ruleset_max_age.count()) {
            spdlog::info("[ruleset] Rule set {} is up-to-date, skipping background download", *name);
            continue;
        }
        spdlog::info("[ruleset] Starting background ruleset download: {}", url);
        HttpRequest req;
        req.url = url;
        req.timeout = resource_settings().ruleset_request_timeout;
        // The lambda borrows locals by reference; this works because the coroutine waits here and
        // keeps them alive.
        auto resp = co_await app.blocking([&] { return app.state().http_client->send(req); });
        if (!resp) {
            spdlog::warn("[ruleset] Failed to download ruleset {}: {}", *name, resp.error().message);
            // Leaves the existing file as it was and moves on to the next rule set.
            continue;
        }
        if (resp->status < 200 || resp->status > 299) {
            spdlog::warn("[ruleset] Failed to download ruleset {}: HTTP {}", *name, resp->status);
            continue;
        }
        // The rules folder is not created here: without it nothing is written.
        std::error_code ec;
        if (!fs::is_directory(*rules_dir, ec)) continue;
        // A uniquely named temporary sibling, renamed over the target.
        auto err = co_await app.blocking([&] { return files::atomic_replace(target, resp->body, 0600); });
        // A value here means failure and holds its text; an empty result means the file was
        // replaced.
        if (err) {
            spdlog::warn("[ruleset] Failed to rename temp file for {}: {}", *name, *err);
            continue;
        }
        spdlog::info("[ruleset] Rule set {} successfully updated", *name);
    }
}

// The settings are loaded after the delay, so a change made while waiting still counts. The task
// keeps a reference to the App, which must outlive it.
Task<void> run_background_ruleset_update(App& app) {
    co_await sleep_for(resource_settings().ruleset_start_delay);
    auto loaded = co_await app.blocking([&app] { return store::load_settings(app); });
    if (!loaded) co_return;
    if (loaded->custom_rules_enabled) {
        spdlog::info("[ruleset] Custom rules enabled, skipping background ruleset update");
        co_return;
    }
    auto tmpl = co_await app.blocking([&] { return read_template_for_region(app, loaded->usage_region); });
    if (!tmpl) co_return;
    if (!app.dir(AppDir::Data)) co_return;
    co_await refresh_remote_rule_sets(app, std::move(tmpl->second));
}

void trigger_background_ruleset_update(App& app) { app.executor().spawn(run_background_ruleset_update(app)); }

}  // namespace ravu2::singbox
