/*
 * Writes whole files so that a reader finds either the old content or the new, never a
 * half-written mix. Content goes to a temporary file beside the target, is synced, and then takes
 * the target's name by rename or hard link; the folder is synced last. Missing parent folders are
 * created on the way. The rest reads files, sets damaged ones aside and hands out one lock per
 * path, which the write functions do not take themselves.
 */
#include "core/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.hpp"

namespace ravu2::files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// write may accept only part of the bytes, so the loop goes on from where it stopped. On false,
// errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates the temporary file exclusively and fills it; returns its path or an error.
std::optional<std::string> write_temp(const fs::path& tmp, std::string_view bytes, mode_t mode) {
    // O_EXCL makes an existing file of that name an error instead of overwriting it. The process
    // umask can still remove bits from mode.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno_text(errno);
    if (!write_all(fd, bytes)) {
        // Saved first because close and unlink may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    // The content must reach the disk before the file gets its final name; otherwise a crash could
    // leave the target name on incomplete data.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    // Success is the empty optional; a value is the error text.
    return std::nullopt;
}

std::optional<std::string> ensure_parent(const fs::path& target) {
    fs::path parent = target.parent_path();
    // A bare file name has no parent part and lies in the current directory, so there is nothing
    // to create.
    if (parent.empty()) return std::nullopt;
    if (auto ec = create_private_directories(parent)) return ec.message();
    return std::nullopt;
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    // The missing folders, outermost first.
    std::vector<fs::path> missing;
    // Walks up to the first folder that exists. For "/a/b/c" with only "/a" present it collects
    // "/a/b/c" and "/a/b", which the loop below creates in reverse order.
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent; without this stop the walk could not end.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have created the folder since the check.
        // Mode 0700 applies to new folders only; existing ones keep theirs.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    }
    // Catches the case where EEXIST came from something that is not a folder.
    if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

void tighten_private_directory(const fs::path& dir) {
    struct stat st{};
    // Never through a link, and never a folder someone else owns.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    // Only removes rights: 0755 becomes 0700 and 0550 becomes 0500.
    if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), st.st_mode & 0700);
}

// The file must be in the target's own folder because rename and link do not cross file systems.
// "state.json" gives "state.<ms>-<pid>-<sequence>-<8 hex digits>.tmp"; the sequence separates
// calls within one process, the pid separates processes.
fs::path unique_temp_sibling(const fs::path& target) {
    static std::atomic<std::uint64_t> sequence{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string name = target.stem().string();
    name += "." + std::to_string(now_ms_u64()) + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(sequence.fetch_add(1)) + "-";
    static constexpr char hex[] = "0123456789abcdef";
    std::uint64_t r = rng();
    for (int i = 0; i < 8; ++i) name += hex[(r >> (i * 4)) & 0xf];
    name += ".tmp";
    return target.parent_path() / name;
}

// Makes a rename or link in the folder durable. It is a best effort: the file is already in place,
// so failures are not reported.
void fsync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::optional<std::string> atomic_replace(const fs::path& target, std::string_view bytes, mode_t mode) {
    if (auto err = ensure_parent(target)) return err;
    fs::path tmp = unique_temp_sibling(target);
    if (auto err = write_temp(tmp, bytes, mode)) return err;
    // rename swaps the name in one step, replacing an existing target. The target ends up with the
    // temporary file's mode, not its previous one.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errno_text(err);
    }
    fsync_directory(target.parent_path());
    return std::nullopt;
}

// Has three outcomes: created is true; created is false without an error, meaning the target
// already existed; or error is set.
CreateOutcome atomic_create_exclusive(const fs::path& target, std::string_view bytes, mode_t mode) {
    CreateOutcome out;
    if (auto err = ensure_parent(target)) {
        out.error = err;
        return out;
    }
    fs::path tmp = unique_temp_sibling(target);
    if (auto err = write_temp(tmp, bytes, mode)) {
        out.error = err;
        return out;
    }
    // Unlike rename, link fails with EEXIST when the target exists, so an existing file is never
    // overwritten on this path.
    if (::link(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
            // File systems without hard links: the caller's lock keeps this
            // process's writers apart; only then may a rename stand in.
            struct stat st {};
            if (::stat(target.c_str(), &st) == 0) {
                ::unlink(tmp.c_str());
                return out;
            }
            if (::rename(tmp.c_str(), target.c_str()) == 0) {
                fsync_directory(target.parent_path());
                out.created = true;
                return out;
            }
            err = errno;
        }
        ::unlink(tmp.c_str());
        // Losing to an existing target is a normal result, not an error.
        if (err == EEXIST) return out;
        out.error = errno_text(err);
        return out;
    }
    ::unlink(tmp.c_str());
    fsync_directory(target.parent_path());
    out.created = true;
    return out;
}

std::unique_lock<std::recursive_mutex> lock_file(const fs::path& path) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
    std::error_code ec;
    // Different spellings of one path should share a mutex, so the key is the canonical form; the
    // file itself need not exist yet. If that yields nothing, the path serves as given.
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (key.empty()) key = path;
    std::recursive_mutex* m = nullptr;
    {
        std::lock_guard guard(table_mutex);
        auto& slot = table[key.string()];
        if (!slot) slot = std::make_unique<std::recursive_mutex>();
        // Entries are never removed, so the pointer stays valid after the table is unlocked.
        // Waiting for a file's mutex happens outside the table lock and does not hold up callers
        // for other files. The mutex is recursive, so a thread may lock the same path again, and
        // it excludes threads of this process only.
        m = slot.get();
    }
    return std::unique_lock<std::recursive_mutex>(*m);
}

std::optional<fs::path> move_aside_corrupt(const fs::path& path) {
    fs::path aside = path;
    aside += ".corrupt-" + std::to_string(now_ms_u64());
    // Two moves within one millisecond must not overwrite each other.
    for (int i = 1; fs::exists(aside) && i < 1000; ++i) {
        aside = path;
        aside += ".corrupt-" + std::to_string(now_ms_u64()) + "-" + std::to_string(i);
    }
    // An empty result means that the file could not be renamed.
    if (::rename(path.c_str(), aside.c_str()) != 0) return std::nullopt;
    fsync_directory(path.parent_path());
    return aside;
}

std::expected<std::string, int> read_file_or_errno(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        // Zero bytes marks the end of the file; an empty file gives an empty string, not an error.
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

ReadOutcome read_whole_file(const fs::path& path) {
    ReadOutcome out;
    auto read = read_file_or_errno(path);
    if (!read) {
        // Only ENOENT counts as missing. The error text is set in that case too, so callers should
        // test missing first.
        out.missing = read.error() == ENOENT;
        out.error = errno_text(read.error());
        return out;
    }
    out.bytes = std::move(*read);
    return out;
}

}  // namespace ravu2::files
