#pragma once
// Engine executable readiness: an installed copy, the copy shipped among the
// application's resources, or a download from the resource host; plus the
// engine-download status the pages watch.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "singbox/resources.hpp"

namespace ravu2::singbox {

inline constexpr std::string_view kDownloadStatusEvent = "singboxDownload:onStatus";

AppError download_state_lock_error();

Result<SingboxDownloadStatus> status_snapshot(Guarded<SingboxDownloadStatus>& slot);
// Stores the flag; emits "singboxDownload:onStatus" {isDownloading, ts} to all windows when it changed.
Status set_download_status(App& app, Guarded<SingboxDownloadStatus>& slot, bool downloading);
Status set_download_status(App& app, bool downloading);
// Replays the current flag to one window (its page has just booted). Never fails.
void emit_download_status(App& app, std::string_view window_label,
                          std::string_view event_name = kDownloadStatusEvent);
// {"isDownloading": flag}, the answer of "singboxDownload:getStatus".
Result<json> download_status_value(Guarded<SingboxDownloadStatus>& slot);

// Generic GET into a file (blocking; run it on the blocking pool).
Status download_to_file(const HttpClient& client, std::string_view url, const std::filesystem::path& destination,
                        std::string_view url_invalid_code, std::string_view url_invalid_message,
                        std::string_view http_error_code, std::string_view http_error_message,
                        bool require_https = false);

// Downloads the engine into `target`, checking its digest before it is installed.
Task<Result<std::filesystem::path>> download_runtime_binary(App& app, const HttpClient& client, std::string prefix,
                                                            std::string platform_key, std::filesystem::path target);

// The executable for this start: installed and verified, else the shipped copy,
// else a download (with the status flag raised while it runs).
Task<Result<std::filesystem::path>> ensure_runtime_binary_ready(App& app);

}  // namespace ravu2::singbox
