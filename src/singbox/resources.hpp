#pragma once
// The engine's runtime root: fixed paths, the download address, file digests
// and the integrity check every engine executable passes before it is run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::singbox {

// Values this subsystem takes from the build configuration, and every
// duration it waits for. One process-wide instance; tests may change fields
// before they exercise the code (shorter waits, a local host's address).
struct ResourceSettings {
    std::string resource_version;       // "resourceVersion"
    std::string download_prefix;        // "engineDownloadPrefix"
    std::string platform_key = "linux-x64";
    // "<resource version>/<platform key>" -> expected lower-case SHA-256 ("engineSha256").
    std::map<std::string, std::string> engine_sha256;

    std::chrono::milliseconds download_timeout{45000};
    std::chrono::milliseconds version_probe_timeout{2000};
    std::chrono::milliseconds ruleset_start_delay{10000};
    std::chrono::milliseconds ruleset_request_timeout{60000};
    std::chrono::seconds ruleset_max_age{86400};
};

ResourceSettings& resource_settings();
// Restores the values of the build configuration (tests call it between cases).
void reset_resource_settings();

inline constexpr std::string_view kEngineFileName = "sing-box";
inline constexpr std::string_view kDownloadUserAgent = "RAVU2Desktop/2.0";

// <app data>/sing-box; creates nothing.
Result<std::filesystem::path> runtime_root_path(App& app);
// <runtime root>/<resource version>.
Result<std::filesystem::path> resource_root_path(App& app);
// <version dir>/binaries/<platform key>/sing-box.
Result<std::filesystem::path> runtime_binary_path(App& app, std::string_view platform_key);
Result<std::filesystem::path> runtime_cache_dir(App& app);
Result<std::filesystem::path> runtime_config_path(App& app);
// <runtime root>/rules
Result<std::filesystem::path> runtime_rules_dir(App& app);
// <resource dir>/sing-box/bin/<platform key>/sing-box, when the resource directory is known.
std::optional<std::filesystem::path> shipped_binary_path(App& app, std::string_view platform_key);

// A regular file (links followed) with at least one execute bit.
bool binary_accessible(const std::filesystem::path& path);
// chmod 0600; errors ignored.
void restrict_file_permissions(const std::filesystem::path& path);

AppError resource_version_missing_error();

// "{prefix}/{version}/binaries/{platform}/{file}" with the prefix trimmed of blanks and trailing "/".
Result<std::string> build_binary_download_url(std::string_view prefix, std::string_view platform_key,
                                              std::string_view file_name);

struct ParsedUrl {
    std::string url;     // normalised text of the URL
    std::string scheme;  // lower case
    std::string host;
};
// Absolute http(s) URL or an error with the caller's code.
Result<ParsedUrl> parse_http_url(std::string_view url, std::string_view invalid_code, std::string_view invalid_message);

// Streamed digest of a file (64 KiB reads), remembered per file version; none
// when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
// "sha256:" + the first 12 hex digits of the text's digest.
std::optional<std::string> redacted_fingerprint(const std::optional<std::string>& text);

// The digest this build expects for the engine of the current resource version and platform.
Result<std::string> expected_engine_sha256();
// Compares the file's SHA-256 with the expected digest. Every start and every
// privilege grant calls this on the exact file it is about to use; a mismatch
// or a build without an expected digest is an error and the file must not run.
Status verify_engine_executable(const std::filesystem::path& path);

}  // namespace ravu2::singbox
