#pragma once
// One installer package from one address into the user's download folder:
// checked to be a package and not a web page, streamed through a temporary
// file with progress events, hashed as it arrives, then put under its final name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"

namespace ravu2::updates {

inline constexpr std::string_view kProgressEvent = "update-download-progress";

// The package's file name taken from the last piece of the address.
std::string installer_file_name_from_url(std::string_view url);

// True when the content type or the first bytes of the body name a web page.
bool looks_like_html_response(const std::optional<std::string>& content_type, std::string_view body_start);

struct DownloadLimits {
    // Longest wait for the response head.
    std::chrono::milliseconds response_timeout{5000};
    // Longest wait for the next piece of the body.
    std::chrono::milliseconds stall_timeout{60000};
};

struct DownloadedInstaller {
    std::filesystem::path path;
    // SHA-256 of the bytes as they were written, lower-case hex.
    std::string sha256;
};

// Downloads `url` (https only) into the download folder. Every failure leaves
// no file of this call behind.
Task<Result<DownloadedInstaller>> perform_single_update_download(App& app, DownloadLimits limits, std::string url,
                                                                 std::shared_ptr<std::atomic<bool>> cancel,
                                                                 std::uint64_t generation, std::uint64_t task_id);

}  // namespace ravu2::updates
