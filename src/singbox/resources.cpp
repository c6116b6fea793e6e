/*
 * Holds one process-wide settings object and derives from it the engine's paths, its download
 * address and the digest it must match. The path helpers build on each other: data directory, then
 * runtime root, then version directory, then binary, and an error at any step is handed up
 * unchanged. Verification looks up the expected digest first and hashes the file only when there
 * is one. File digests are remembered under a mutex together with the file's identity, so an
 * unchanged file is not read again.
 */
#include "singbox/resources.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "core/build_config.hpp"
#include "crypto/crypto.hpp"
#include "core/text.hpp"
#include "http/curl_library.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

namespace {

// A missing key is not an error here: the text fields become empty and the digest map stays empty.
// The failure shows later, when a path, an address or a digest is asked for.
ResourceSettings settings_from_build_config() {
    ResourceSettings s;
    s.resource_version = build_config_optional_string("resourceVersion").value_or("");
    s.download_prefix = build_value_with_override("engineDownloadPrefix").value_or("");
    const auto& cfg = build_config();
    if (auto it = cfg.find("engineSha256"); it != cfg.end() && it->is_object()) {
        // A digest that is not a string is dropped, so its key later counts as having no digest
        // configured.
        for (auto& [k, v] : it->items())
            if (v.is_string()) s.engine_sha256[k] = v.get<std::string>();
    }
    return s;
}


}  // namespace

// Built on the first call and handed out by reference, so a caller can change the fields for the
// whole process. No lock guards the fields.
ResourceSettings& resource_settings() {
    static ResourceSettings s = settings_from_build_config();
    return s;
}

// Assigns into the existing object, so references obtained earlier stay valid and see the new
// values. The platform key and the durations return to their defaults too.
void reset_resource_settings() { resource_settings() = settings_from_build_config(); }

AppError resource_version_missing_error() {
    return app_error("SINGBOX_RESOURCE_VERSION_MISSING", "sing-box resourceVersion is not configured");
}

Result<fs::path> runtime_root_path(App& app) {
    auto data = app.dir(AppDir::Data);
    if (!data) return fail("APP_STORE_READ_FAILED", "Failed to resolve app data directory", json{{"reason", "unknown path"}});
    return *data / "sing-box";
}

Result<fs::path> resource_root_path(App& app) {
    auto root = runtime_root_path(app);
    if (!root) return std::unexpected(root.error());
    const auto& version = resource_settings().resource_version;
    // A blank version must stop here: joining an empty name would yield the runtime root itself
    // instead of a version directory below it.
    if (is_blank(version)) return std::unexpected(resource_version_missing_error());
    return *root / version;
}

Result<fs::path> runtime_binary_path(App& app, std::string_view platform_key) {
    auto dir = resource_root_path(app);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "binaries" / std::string(platform_key) / std::string(kEngineFileName);
}

Result<fs::path> runtime_cache_dir(App& app) {
    auto root = runtime_root_path(app);
    if (!root) return std::unexpected(root.error());
    return *root / "cache";
}

Result<fs::path> runtime_config_path(App& app) {
    auto root = runtime_root_path(app);
    if (!root) return std::unexpected(root.error());
    return *root / "config.json";
}

Result<fs::path> runtime_rules_dir(App& app) {
    auto root = runtime_root_path(app);
    if (!root) return std::unexpected(root.error());
    return *root / "rules";
}

// An unknown resource directory gives none rather than an error. The file itself is not looked
// for.
std::optional<fs::path> shipped_binary_path(App& app, std::string_view platform_key) {
    auto res = app.dir(AppDir::Resource);
    if (!res) return std::nullopt;
    return *res / "sing-box" / "bin" / std::string(platform_key) / std::string(kEngineFileName);
}

// The mask 0111 matches an execute bit of owner, group or others, so true does not prove that the
// current user may run the file.
bool binary_accessible(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void restrict_file_permissions(const fs::path& path) { (void)::chmod(path.c_str(), 0600); }

Result<std::string> build_binary_download_url(std::string_view prefix, std::string_view platform_key,
                                              std::string_view file_name) {
    // With prefix " base// " and version "1.2" the result starts "base/1.2/binaries/". An empty
    // prefix is not refused here; the result then starts with "/" and has no scheme.
    std::string cleaned = trim(prefix);
    while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
    const auto& version = resource_settings().resource_version;
    if (is_blank(version)) return std::unexpected(resource_version_missing_error());
    return cleaned + "/" + version + "/binaries/" + std::string(platform_key) + "/" + std::string(file_name);
}

Result<ParsedUrl> parse_http_url(std::string_view url, std::string_view invalid_code, std::string_view invalid_message) {
    const std::string original(url);
    const std::string text = trim(url);
    // The flag lets curl accept schemes it cannot transfer, so that such an address reaches the
    // scheme check below and its error can name the protocol. Blank text skips the parser and
    // fails as invalid.
    http::CurlUrl h = text.empty() ? nullptr : http::parse_curl_url(text, CURLU_NON_SUPPORT_SCHEME);
    ParsedUrl out;
    auto scheme = h ? http::curl_url_part(h.get(), CURLUPART_SCHEME) : std::nullopt;
    const bool ok = scheme.has_value();
    if (ok) {
        out.scheme = lower_ascii(*scheme);
        out.host = http::curl_url_part(h.get(), CURLUPART_HOST).value_or("");
        out.url = http::curl_url_part(h.get(), CURLUPART_URL).value_or("");
    }
    // Errors carry the text as the caller passed it, before trimming.
    if (!ok || out.url.empty()) return fail(std::string(invalid_code), std::string(invalid_message), json{{"url", original}});
    if (out.scheme != "http" && out.scheme != "https")
        return fail(std::string(invalid_code), "sing-box download URL must use HTTP(S)",
                    json{{"url", original}, {"protocol", out.scheme}});
    return out;
}

namespace {

// What identifies one version of a file: replacing it (a new inode) or writing
// to it (size, modification and change times) changes the key.
struct FileVersion {
    // An inode number is unique only within its file system, so the device belongs to the key.
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool operator==(const FileVersion&) const = default;
};

// Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
FileVersion version_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// Digests of the files read so far (the engine is hashed at every start, several times).
std::mutex g_digest_mutex;
std::map<std::string, std::pair<FileVersion, std::string>>& digest_cache() {
    static std::map<std::string, std::pair<FileVersion, std::string>> cache;
    return cache;
}

}  // namespace

// Hashes through one open handle and takes the file's state from that handle, so state and content
// belong to the same file even if the path is replaced meanwhile. The lock covers just the map
// accesses, so two threads may hash the same file at once; both then store their result.
std::optional<std::string> file_sha256_hex(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    struct stat before {};
    const bool stated = ::fstat(::fileno(f), &before) == 0;
    if (stated) {
        std::lock_guard lock(g_digest_mutex);
        auto it = digest_cache().find(path.string());
        // The path alone is not enough for a hit: the stored version must equal the current one,
        // otherwise the file is read again and the entry replaced.
        if (it != digest_cache().end() && it->second.first == version_of(before)) {
            std::fclose(f);
            return it->second.second;
        }
    }
    std::optional<std::string> digest = crypto::stream_sha256_hex(f);
    struct stat after {};
    // Kept only when the file did not change while it was read, and when its last
    // change is older than the file system's time stamp step: a write in the same
    // step would leave the times as they are.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are compared: a file changed at second 100 is not remembered at 101, but is at
    // 102. If the first fstat failed there is no version to store, so this is false as well.
    const bool settled = stated && now.tv_sec - before.st_ctim.tv_sec >= 2;
    const bool unchanged = settled && ::fstat(::fileno(f), &after) == 0 && version_of(after) == version_of(before);
    std::fclose(f);
    // Checked after the handle is closed, so a read error does not leak it.
    if (!digest) return std::nullopt;
    if (unchanged) {
        std::lock_guard lock(g_digest_mutex);
        digest_cache()[path.string()] = {version_of(before), *digest};
    }
    return digest;
}

// Only absent text gives none; an empty string still gets a fingerprint. The result has 19
// characters, 7 for the prefix and 12 digits.
std::optional<std::string> redacted_fingerprint(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return "sha256:" + crypto::sha256_hex(*text).substr(0, 12);
}

Result<std::string> expected_engine_sha256() {
    const auto& s = resource_settings();
    const std::string version = trim(s.resource_version);
    if (version.empty()) return std::unexpected(resource_version_missing_error());
    // For version "1.2" and the default platform the key is "1.2/linux-x64".
    const std::string key = version + "/" + s.platform_key;
    auto it = s.engine_sha256.find(key);
    std::string digest = it == s.engine_sha256.end() ? std::string() : lower_ascii(trim(it->second));
    // A missing entry left the digest empty, so it fails the length test and takes the same error
    // as a malformed one. What passes is exactly 64 lower-case hex digits.
    if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        return fail("SINGBOX_BINARY_DOWNLOAD_FAILED",
                    "This build has no expected sing-box digest; the engine is not started",
                    json{{"reason", "no SHA-256 digest configured for " + key}});
    return digest;
}

Status verify_engine_executable(const fs::path& path) {
    auto expected = expected_engine_sha256();
    if (!expected) {
        auto e = expected.error();
        // The lookup does not know which file was to be checked, so the path is added to its
        // details when those are an object.
        if (e.details && e.details->is_object()) (*e.details)["path"] = path_to_string(path);
        return std::unexpected(std::move(e));
    }
    auto actual = file_sha256_hex(path);
    if (!actual)
        return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "Failed to verify sing-box binary",
                    json{{"path", path_to_string(path)}, {"reason", "the file cannot be read"}});
    // A plain text comparison, which is why the expected digest was lower-cased and trimmed
    // beforehand.
    if (*actual != *expected)
        return fail("SINGBOX_BINARY_DOWNLOAD_FAILED", "sing-box binary does not match the expected digest",
                    json{{"path", path_to_string(path)},
                         {"reason", "sha256 " + *actual + " differs from the expected " + *expected}});
    return {};
}

}  // namespace ravu2::singbox
