#pragma once
// The installer update the pages start and cancel: one task at a time per
// generation, the download address then the backup, the package announced,
// verified and handed over, and the application's exit after an installation.

#include <chrono>

#include "app/app.hpp"
#include "updates/installer_download.hpp"
#include "updates/installer_handover.hpp"

namespace ravu2::updates {

inline constexpr std::string_view kCompleteEvent = "update-download-complete";
inline constexpr std::string_view kHandedOffEvent = "update-install-handed-off";
inline constexpr std::string_view kFailedEvent = "update-download-failed";

// The waits of one task; tests shorten them.
struct UpdateTaskLimits {
    std::chrono::milliseconds first_response{5000};
    std::chrono::milliseconds later_response{15000};
    std::chrono::milliseconds stall{60000};
    HandOverLimits hand_over{};
    std::chrono::milliseconds exit_delay{1500};
};

// "app:startUpdateDownload": {"ok": true, "taskId"} once the task is spawned.
// Only an https address that the last version document named is accepted.
Task<Result<json>> start_update_download(App& app, json payload, UpdateTaskLimits limits = {});

// "app:cancelUpdateDownload": {"ok": true}; never fails.
Task<Result<json>> cancel_update_download(App& app, json payload);

}  // namespace ravu2::updates
