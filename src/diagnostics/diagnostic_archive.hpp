#pragma once
// The diagnostics archive: client and service logs within their budgets, the
// state at the moment of the export, the timeline and a manifest, as one ZIP on
// the desktop. Credentials are cut out of the log lines as they are archived.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"

struct zip;

namespace ravu2::diagnostics {

inline constexpr std::uint64_t kLogCategoryBudget = 78643200;

// Regular files of the folder passing the filter, newest first (then by name).
std::vector<std::filesystem::path> collect_diagnostic_log_files(const std::filesystem::path& folder,
                                                                const std::function<bool(const std::filesystem::path&)>& filter);
// The service log and its rotations ".1" to ".8".
bool is_diagnostic_service_log(const std::filesystem::path& path, const std::string& base_name);

// Replaces every known credential text in a chunk of log text.
class SecretScrubber {
public:
    explicit SecretScrubber(std::set<std::string> secrets);
    std::string scrub(std::string text) const;

private:
    std::vector<std::string> secrets_;  // longest first
};

// The credentials this installation knows of: control secret, account e-mail,
// password and tokens, node and WARP credentials of the stored and running configurations.
std::set<std::string> known_credentials(App& app);

struct ArchiveCategory {
    std::vector<std::string> lines;
    std::optional<std::string> fatal;
};
// Adds each file that still fits as "<prefix>/<name>"; entry names stay unique.
ArchiveCategory archive_diagnostic_log_files(zip* archive, const std::vector<std::filesystem::path>& files,
                                             const std::string& prefix, std::uint64_t budget,
                                             const SecretScrubber& scrubber, std::set<std::string>& used_names);

// "app:exportDiagnosticLogs"; `service_log_dir` is "/var/log".
Result<json> export_diagnostic_logs(App& app, const std::filesystem::path& service_log_dir = "/var/log");

}  // namespace ravu2::diagnostics
