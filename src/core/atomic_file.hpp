#pragma once
// Crash-safe file replacement and per-file locks shared by every stored record.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ravu2::files {

// A name for a temporary sibling of `target` that no other writer (thread or
// process) uses: the stem, the Unix milliseconds, the pid, a sequence number
// and random bits, ending in ".tmp".
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target);

// Creates `dir` and every missing folder above it readable by the owner only
// (0700); folders that exist already are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Makes the application's own folder owner-only when it exists as a folder of
// this user (folders of an earlier version were made with the umask's 0755).
void tighten_private_directory(const std::filesystem::path& dir);

// Writes `bytes` to a new uniquely named sibling (created exclusively with
// `mode` before the umask), fsyncs it, renames it over `target` and fsyncs the
// directory. Creates missing parent folders owner-only. On failure the temporary
// file is removed and the system error text is returned; the old target stays intact.
std::optional<std::string> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                          mode_t mode = 0600);

// Like atomic_replace but never replaces an existing target (link instead of
// rename). Returns true when this call created the file, false when another
// writer was first; the error text on failure.
struct CreateOutcome {
    bool created = false;
    std::optional<std::string> error;
};
CreateOutcome atomic_create_exclusive(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// fsync of a folder, so that a rename in it survives a crash.
void fsync_directory(const std::filesystem::path& dir);

// The lock that serialises read-modify-write cycles of one file in this
// process. Recursive: a holder may call the store operations that take it too.
std::unique_lock<std::recursive_mutex> lock_file(const std::filesystem::path& path);

// Moves an unusable file aside as "<name>.corrupt-<unix ms>"; returns the new
// path, or none when the move failed.
std::optional<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& path);

// Reads a whole file; the errno of the failing call otherwise.
std::expected<std::string, int> read_file_or_errno(const std::filesystem::path& path);

// Reads a whole file. none + errno-style text on failure; `missing` set when
// the file does not exist.
struct ReadOutcome {
    std::optional<std::string> bytes;
    bool missing = false;
    std::string error;
};
ReadOutcome read_whole_file(const std::filesystem::path& path);

}  // namespace ravu2::files
