// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "updates/version_control.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "core/build_config.hpp"
#include "http/json_request.hpp"

namespace ravu2::updates {
namespace {

// Ten seconds, handed to the version document request as its limit.
constexpr auto kTimeout = std::chrono::milliseconds(10000);

// Guards g_last_doc. The fetch writes it and the two lookups below read it, each under this lock,
// and the lookups hand out copies so that no caller holds a reference into the record once the
// lock is released.
std::mutex g_doc_mutex;
std::optional<VersionDocument> g_last_doc;

// A 64-digit hex digest, lower-cased; anything else counts as no digest.
std::optional<std::string> digest_member(const json& doc, const char* key) {
    auto text = trimmed_string(json_member(doc, key));
    // The length is checked after trimming, so a digest with blanks around it still counts, while
    // one of 63 digits or an absent member gives none. The document is still accepted without a
    // digest.
    if (!text || text->size() != 64) return std::nullopt;
    std::string out = *text;
    for (char& c : out) {
        // The cast matters: a negative char passed to isxdigit or tolower is undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

}  // namespace

std::string version_control_url() {
    // Without a configured base the result is just the path and query, which get_version_control
    // passes through the URL check before any request. Trailing slashes go first, so a base ending
    // in "//" is still joined to the path by a single slash.
    std::string base = build_value_with_override("versionControlBase").value_or("");
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string v(kAppVersion);
    return base + "/RAVU/2.0/version.php?os=linux&arch=x86_64&version=" + v;
}

// The three required members are checked in turn and the first one missing or unusable ends the
// reading with its own message. The backup address, delivery mode, changelogs and digests are
// optional and fall back to null, "package" or none.
Result<VersionAnswer> read_version_document(const json& doc) {
    auto min_version = trimmed_string(json_member(doc, "min_version"));
    if (!min_version) return fail("API_INVALID_RESPONSE", "Version control JSON is missing min_version");
    auto latest_version = trimmed_string(json_member(doc, "latest_version"));
    if (!latest_version) return fail("API_INVALID_RESPONSE", "Version control JSON is missing latest_version");
    auto download_raw = trimmed_string(json_member(doc, "download_url"));
    if (!download_raw) return fail("API_INVALID_RESPONSE", "Version control JSON is missing download_url");
    auto download = http::validate_http_url(*download_raw);
    if (!download) return fail("API_INVALID_RESPONSE", "Version control download_url is invalid");
    std::optional<std::string> backup;
    if (auto raw = trimmed_string(json_member(doc, "backup_url"))) {
        // An invalid backup address is dropped as if it had not been given, since the main
        // download alone is enough for an answer.
        if (auto ok = http::validate_http_url(*raw)) backup = *ok;
    }
    const json* mode = json_member(doc, "delivery_mode");
    // The type is tested before the conversion because get<std::string>() throws on a non-string
    // value. The match is exact: "Rescue" or a number ends up as "package".
    const bool rescue = mode != nullptr && mode->is_string() && mode->get<std::string>() == "rescue";
    const json* changelogs = json_member(doc, "changelogs");
    spdlog::info("[getVersionControl] Parsed download_url: \"{}\", backup_url: {}", *download, debug_opt(backup));

    VersionAnswer out;
    out.answer = json{{"currentVersion", std::string(kAppVersion)},
                      {"minVersion", *min_version},
                      {"latestVersion", *latest_version},
                      {"downloadUrl", *download},
                      {"backupUrl", backup ? json(*backup) : json(nullptr)},
                      {"deliveryMode", rescue ? "rescue" : "package"},
                      {"changelogs", changelogs != nullptr ? *changelogs : json(nullptr)}};
    // The record keeps the address as validate_http_url returned it, the same text the answer
    // carries, so published_package can match by plain comparison. The digests go into this record
    // only, not into the answer.
    out.document.download = PublishedPackage{*download, digest_member(doc, "download_sha256")};
    if (backup) out.document.backup = PublishedPackage{*backup, digest_member(doc, "backup_sha256")};
    return out;
}

Task<Result<json>> get_version_control(App& app) {
    const std::string url = version_control_url();
    if (auto ok = http::validate_http_url(url); !ok)
        co_return fail("API_INVALID_RESPONSE", "Version control URL is invalid", json{{"reason", ok.error().message}});
    auto client = app.state().http_client;
    // The lambda borrows url and client from the coroutine's frame, which stays alive while the
    // co_await is suspended.
    auto doc = co_await app.blocking([&url, &client]() -> Result<json> {
        HttpRequest req;
        req.url = url;
        req.timeout = kTimeout;
        req.follow_redirects = true;
        req.headers.emplace_back("X-Client-Version", std::string(kAppVersion));
        return http::fetch_json_document(*client, req,
                                         {"Failed to fetch version control data",
                                          "Server responded with error for version control",
                                          "Invalid JSON in version control data"});
    });
    if (!doc) co_return std::unexpected(doc.error());
    spdlog::info("[getVersionControl] API Response JSON: {}", doc->dump());
    auto read = read_version_document(*doc);
    if (!read) co_return std::unexpected(read.error());
    {
        // Reached only once the document has passed its checks, so a failed fetch or a rejected
        // document leaves the earlier record in force.
        std::lock_guard lock(g_doc_mutex);
        g_last_doc = read->document;
    }
    co_return std::move(read->answer);
}

std::optional<VersionDocument> last_version_document() {
    std::lock_guard lock(g_doc_mutex);
    return g_last_doc;
}

std::optional<PublishedPackage> published_package(const std::string& normalised_url) {
    std::lock_guard lock(g_doc_mutex);
    if (!g_last_doc) return std::nullopt;
    // The main download is compared first, so if both entries name the same address, the main
    // one's digest is the one returned.
    if (g_last_doc->download.url == normalised_url) return g_last_doc->download;
    if (g_last_doc->backup && g_last_doc->backup->url == normalised_url) return g_last_doc->backup;
    return std::nullopt;
}

}  // namespace ravu2::updates
