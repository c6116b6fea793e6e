#include "diagnostics/diagnostic_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "core/build_config.hpp"
#include "core/diagnostic_timeline.hpp"
#include "diagnostics/export_files.hpp"
#include "diagnostics/live_config.hpp"
#include "health_observer/health_observer.hpp"
#include "network_env/network_env.hpp"
#include "store/login_store.hpp"
#include "core/text.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::diagnostics {
namespace {

namespace fs = std::filesystem;
constexpr const char* kArchiveFailed = "DIAGNOSTIC_EXPORT_FAILED";
constexpr std::size_t kChunk = 64 * 1024;

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_name(const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.empty() || !valid_utf8(name)) return std::nullopt;
    return name;
}

// A second file with the same entry name gets "-2", "-3", ... before its extension.
std::string unique_name(const std::string& prefix, const std::string& name, std::set<std::string>& used) {
    std::string candidate = prefix + "/" + name;
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int n = 2; used.contains(candidate); ++n) candidate = prefix + "/" + stem + "-" + std::to_string(n) + ext;
    used.insert(candidate);
    return candidate;
}

std::string zip_error_text(zip_t* z) { return zip_strerror(z); }

// A source whose bytes we own: libzip frees them when the entry is written.
bool add_bytes_entry(zip_t* z, const std::string& name, const std::string& bytes, std::string& error) {
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (copy == nullptr) {
        error = "out of memory";
        return false;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    if (src == nullptr) {
        std::free(copy);
        error = zip_error_text(z);
        return false;
    }
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        error = zip_error_text(z);
        return false;
    }
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), std::time(nullptr), 0);
    return true;
}

json health_json() {
    json health{{"consecutiveFailures", health_observer::consecutive_failures().load()}, {"lastHealthResult", nullptr}};
    if (auto h = health_observer::last_health_result())
        health["lastHealthResult"] = json{{"controlApi", h->control_api},
                                          {"controlApiLatencyMs", h->control_api_latency_ms},
                                          {"failureStage", h->failure_stage},
                                          {"process", h->process},
                                          {"processLatencyMs", h->process_latency_ms},
                                          {"proxyEgress", h->proxy_egress},
                                          {"proxyEgressLatencyMs", h->proxy_egress_latency_ms}};
    return health;
}

json context_json(App& app) {
    json runtime = nullptr;
    if (auto r = vpn_process::active_runtime_snapshot(app.state()))
        runtime = json{{"clientRuntimeId", r->client_runtime_id},
                       {"kind", r->privileged ? "privileged-tun" : "local-system-proxy"},
                       {"mixedPort", r->mixed_port},
                       {"profileId", r->profile},
                       {"startedAtMs", r->started_at_ms}};
    // Through text, so the network snapshot's keys come out sorted like all others.
    json network = json::parse(network_env::to_json(network_env::capture_detailed_network_env()).dump());
    return json{{"activeRuntime", runtime},
                {"appVersion", std::string(kAppVersion)},
                {"arch", "x86_64"},
                {"healthObserver", health_json()},
                {"networkEnv", network},
                {"os", "linux"},
                {"serviceStatus", nullptr},
                {"timestamp", rfc3339_now_utc()}};
}

void collect_strings(const json& v, std::set<std::string>& out) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (trim(s).size() >= 4) out.insert(s);
    } else if (v.is_structured()) {
        for (const auto& e : v) collect_strings(e, out);
    }
}

}  // namespace

std::vector<fs::path> collect_diagnostic_log_files(const fs::path& folder, const std::function<bool(const fs::path&)>& filter) {
    struct Item {
        fs::path path;
        std::optional<timespec> mtime;
    };
    std::vector<Item> items;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code fe;
        if (!it->is_regular_file(fe) || fe) continue;
        if (!filter(it->path())) continue;
        struct stat st{};
        Item item{it->path(), std::nullopt};
        if (::stat(it->path().c_str(), &st) == 0) item.mtime = st.st_mtim;
        items.push_back(std::move(item));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.mtime && b.mtime) {
            if (a.mtime->tv_sec != b.mtime->tv_sec) return a.mtime->tv_sec > b.mtime->tv_sec;
            if (a.mtime->tv_nsec != b.mtime->tv_nsec) return a.mtime->tv_nsec > b.mtime->tv_nsec;
        } else if (a.mtime.has_value() != b.mtime.has_value()) {
            return a.mtime.has_value();
        }
        return a.path.filename().string() < b.path.filename().string();
    });
    std::vector<fs::path> out;
    for (auto& i : items) out.push_back(std::move(i.path));
    return out;
}

bool is_diagnostic_service_log(const fs::path& path, const std::string& base_name) {
    auto name = utf8_name(path);
    if (!name) return false;
    if (*name == base_name) return true;
    if (name->size() <= base_name.size() + 1 || name->compare(0, base_name.size(), base_name) != 0 ||
        (*name)[base_name.size()] != '.')
        return false;
    std::string rest = name->substr(base_name.size() + 1);
    if (rest.front() == '+') rest.erase(0, 1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return false;
    // An unsigned 8-bit number: leading zeros allowed, value at most 255.
    unsigned value = 0;
    for (char c : rest) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return false;
    }
    return value >= 1 && value <= 8;
}

SecretScrubber::SecretScrubber(std::set<std::string> secrets) : secrets_(secrets.begin(), secrets.end()) {
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string SecretScrubber::scrub(std::string text) const {
    for (const auto& s : secrets_) {
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 10)) text.replace(at, s.size(), "<redacted>");
    }
    return text;
}

std::set<std::string> known_credentials(App& app) {
    std::set<std::string> out;
    if (auto identity = store::get_login_identity(app); identity && *identity && trim(**identity).size() >= 4) out.insert(**identity);
    if (auto password = store::get_login_password(app); password && *password) out.insert(**password);
    // Credentials of the login cache: tokens, node uuids, passwords and keys, the e-mail.
    if (auto cache = store::load_login_cache_raw(app); cache && *cache) {
        LiveConfigRedactor r;
        r.redact_value(**cache);
        out.insert(r.known_secrets().begin(), r.known_secrets().end());
        std::function<void(const json&)> emails = [&](const json& v) {
            if (v.is_object()) {
                for (const auto& [k, e] : v.items()) {
                    if (k.find("email") != std::string::npos || k.find("mail") != std::string::npos) collect_strings(e, out);
                    emails(e);
                }
            } else if (v.is_array()) {
                for (const auto& e : v) emails(e);
            }
        };
        emails(**cache);
    }
    // The running configuration: control secret, node and WARP credentials.
    if (auto config = active_runtime_config(app.state())) {
        auto parsed = json::parse(*config, nullptr, false);
        if (!parsed.is_discarded()) {
            LiveConfigRedactor r;
            r.redact_value(parsed);
            out.insert(r.known_secrets().begin(), r.known_secrets().end());
        }
    }
    return out;
}

ArchiveCategory archive_diagnostic_log_files(zip_t* archive, const std::vector<fs::path>& files, const std::string& prefix,
                                             std::uint64_t budget, const SecretScrubber& scrubber, std::set<std::string>& used_names) {
    ArchiveCategory out;
    std::uint64_t remaining = budget;
    for (const auto& path : files) {
        const std::string name = utf8_name(path).value_or("unknown.log");
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            out.lines.push_back("skipped " + prefix + "/" + name + ": metadata error (" + std::strerror(errno) + ")");
            continue;
        }
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > remaining) {
            out.lines.push_back("skipped " + prefix + "/" + name + ": " + std::to_string(size) +
                                " bytes exceeds remaining category limit of " + std::to_string(remaining) + " bytes");
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            out.lines.push_back("skipped " + prefix + "/" + name + ": open error (" + std::strerror(errno) + ")");
            continue;
        }
        const std::string entry = unique_name(prefix, name, used_names);
        // Read line-wise up to the size seen above, credentials cut out of every line.
        std::string text;
        std::uint64_t copied = 0;
        std::string buf(kChunk, '\0');
        std::string pending;
        while (copied < size) {
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kChunk, size - copied));
            in.read(buf.data(), want);
            const auto got = in.gcount();
            if (got <= 0) break;
            copied += static_cast<std::uint64_t>(got);
            // What is pending holds no line end yet: look only at the new bytes, or a
            // file without line ends is scanned again for every chunk (quadratic).
            const auto before = pending.size();
            pending.append(buf.data(), static_cast<std::size_t>(got));
            const auto found = std::string_view(pending).substr(before).rfind('\n');
            const auto nl = found == std::string_view::npos ? std::string::npos : before + found;
            if (nl != std::string::npos) {
                text += scrubber.scrub(pending.substr(0, nl + 1));
                pending.erase(0, nl + 1);
            }
        }
        if (in.bad()) {
            out.fatal = "failed to read " + entry + ": " + std::strerror(errno);
            return out;
        }
        text += scrubber.scrub(pending);
        std::string error;
        if (!add_bytes_entry(archive, entry, text, error)) {
            out.fatal = "failed to add " + entry + " to diagnostic archive: " + error;
            return out;
        }
        remaining -= std::min(remaining, copied);
        out.lines.push_back("included " + entry + ": " + std::to_string(copied) + " bytes");
        if (copied < size) out.lines.push_back("note " + entry + ": file changed while exporting (expected " + std::to_string(size) + " bytes)");
    }
    out.lines.push_back(prefix + " byte limit: " + std::to_string(budget) + "; unused: " + std::to_string(remaining));
    return out;
}

Result<json> export_diagnostic_logs(App& app, const fs::path& service_log_dir) {
    auto desktop = desktop_folder(app);
    if (!desktop) return fail(kArchiveFailed, "Failed to resolve desktop directory: " + desktop.error());
    const std::string slug(kAppNameSlug);
    const fs::path path = *desktop / (slug + "_diagnostic_logs_" + local_file_stamp() + ".zip");

    // Owner-only from the start; the ZIP writer keeps the mode of the file it replaces.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(kArchiveFailed, std::string("Failed to create zip file: ") + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    int zerr = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_TRUNCATE, &zerr);
    if (z == nullptr) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        std::string text = zip_error_strerror(&e);
        zip_error_fini(&e);
        return fail(kArchiveFailed, "Failed to create zip file: " + text);
    }
    // On an error the entries written so far are kept in a readable archive.
    auto close_partial = [&](AppError error) -> Result<json> {
        if (zip_close(z) != 0) zip_discard(z);
        ::chmod(path.c_str(), 0600);
        return std::unexpected(std::move(error));
    };

    const SecretScrubber scrubber(known_credentials(app));
    std::set<std::string> used;
    std::vector<std::string> manifest = {"RAVU2 diagnostic log export",
                                         "Each log category is limited to " + std::to_string(kLogCategoryBudget) +
                                             " bytes and files are selected newest first."};
    auto run_category = [&](const std::vector<fs::path>& files, const std::string& prefix) -> std::optional<std::string> {
        auto cat = archive_diagnostic_log_files(z, files, prefix, kLogCategoryBudget, scrubber, used);
        manifest.insert(manifest.end(), cat.lines.begin(), cat.lines.end());
        return cat.fatal;
    };
    if (auto logs = app.dir(AppDir::Log); !logs) {
        manifest.push_back("skipped client logs: failed to resolve log directory (unknown path)");
    } else if (auto err = run_category(collect_diagnostic_log_files(*logs, [](const fs::path&) { return true; }), "client")) {
        return close_partial(app_error(kArchiveFailed, *err));
    }
    const std::string base = slug + "-vpn-sing-box.log";
    if (auto err = run_category(collect_diagnostic_log_files(service_log_dir, [&base](const fs::path& p) {
                                    return is_diagnostic_service_log(p, base);
                                }),
                                "service"))
        return close_partial(app_error(kArchiveFailed, *err));

    std::string error;
    if (add_bytes_entry(z, "diagnostic_context.json", pretty_json(context_json(app)), error))
        manifest.push_back("included diagnostic_context.json");
    const auto events = diagnostic_timeline::snapshot();
    json timeline{{"capacity", 300}, {"capturedAt", rfc3339_now_utc()}, {"events", events}};
    if (add_bytes_entry(z, "diagnostic_timeline.json", pretty_json(timeline), error))
        manifest.push_back("included diagnostic_timeline.json (" + std::to_string(events.size()) + " events)");

    std::string text;
    for (std::size_t i = 0; i < manifest.size(); ++i) text += (i ? "\n" : "") + manifest[i];
    if (!add_bytes_entry(z, "diagnostic-manifest.txt", text, error))
        return close_partial(app_error(kArchiveFailed, "Failed to add diagnostic manifest: " + error));
    if (zip_close(z) != 0) {
        const std::string why = zip_error_text(z);
        zip_discard(z);
        return fail(kArchiveFailed, "Failed to finalize zip file: " + why);
    }
    ::chmod(path.c_str(), 0600);
    return json{{"ok", true}, {"path", path_to_string(path)}};
}

}  // namespace ravu2::diagnostics
