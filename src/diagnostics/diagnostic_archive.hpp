#pragma once
// The diagnostics archive: client and service logs within their budgets, the
// state at the moment of the export, the timeline and a manifest, as one ZIP on
// the desktop. Credentials are cut out of the log lines as they are archived.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// Replaces every known credential that stands as a whole token in log text with
// "<redacted>"; ordinary words that merely contain one stay as they are.
class SecretScrubber {
public:
    // Credentials shorter than this are not looked for: three letters would take
    // words such as "tcp" out of every line.
    static constexpr std::size_t kMinLength = 4;
    explicit SecretScrubber(const std::set<std::string>& secrets);
    std::string scrub(std::string_view text) const;
    // The largest cut at or before `cut` that no credential of `text` straddles.
    std::size_t safe_cut(std::string_view text, std::size_t cut) const;
    std::size_t longest() const { return secrets_.empty() ? 0 : secrets_.front().size(); }

private:
    std::vector<std::string> secrets_;  // longest first
};

// The manifest, built while entries are added. The ZIP writer reads every
// entry's bytes only when the archive is finished, so the lines that count the
// bytes copied are filled in then, before the manifest (the last entry) is read.
class Manifest {
public:
    void add(std::string line);
    void add_later(std::function<std::vector<std::string>()> lines);
    std::string text() const;

private:
    std::vector<std::function<std::vector<std::string>()>> parts_;
};

// What one export shares with the entries it streams: the scrubber, the entry
// time and the first read error, which ends the export.
struct ArchiveRun {
    const SecretScrubber* scrubber = nullptr;
    std::uint16_t dos_time = 0, dos_date = 0;
    std::optional<std::string> fatal;
};

// The credentials this installation knows of: control secret, account e-mail,
// password and tokens, node and WARP credentials of the stored and running configurations.
std::set<std::string> known_credentials(App& app);

// Adds each file that still fits as "<prefix>/<name>" (entry names stay unique)
// and its lines to the manifest; an error text when an entry cannot be added.
// The files are streamed through a fixed buffer when the archive is finished.
std::optional<std::string> archive_diagnostic_log_files(zip* archive, const std::vector<std::filesystem::path>& files,
                                                        const std::string& prefix, std::uint64_t budget,
                                                        std::shared_ptr<ArchiveRun> run, Manifest& manifest,
                                                        std::set<std::string>& used_names);

// "app:exportDiagnosticLogs"; `service_log_dir` is "/var/log".
Result<json> export_diagnostic_logs(App& app, const std::filesystem::path& service_log_dir = "/var/log");

}  // namespace ravu2::diagnostics
