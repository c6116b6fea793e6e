/*
 * Keeps the engine's pid on disk, decides whether the process with that pid is still this
 * installation's engine, and stops it. remember_runtime_pid writes the pid file and, if /proc
 * shows the process, an identity file; is_own_engine_process compares that identity with /proc, or
 * checks the executable's path when no identity names the pid. The coroutine stop_runtime_only and
 * the blocking kill_stale_singbox_processes take the same course: read the pid, check that it is
 * alive and ours, send SIGTERM, wait, check again, send SIGKILL, wait. Both files go once the
 * process is gone and stay when a stop fails, so a later attempt can find it.
 */
#include "platform/linux/runtime_pid.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/linux/process_util.hpp"
#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/json_strict.hpp"

namespace ravu2::platform::linux {
namespace fs = std::filesystem;

namespace {

// Guards g_system_root. The getter hands out a copy, so no reference to the path outlives the
// lock.
std::mutex g_root_mutex;
fs::path g_system_root = "/";

std::string errno_message(int err) { return std::strerror(err); }

// Text counts as valid when the lossy conversion leaves it unchanged.
bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

// Digits after one optional sign; `allow_minus` for the signed reader.
std::optional<long long> parse_decimal(const std::string& text, bool allow_minus, long long min, long long max) {
    std::string t = text;
    bool negative = false;
    // A plus is accepted in both modes. Without `allow_minus` a minus stays in the text and fails
    // the digit check below, so "-5" gives no value there.
    if (!t.empty() && (t[0] == '+' || (allow_minus && t[0] == '-'))) {
        negative = t[0] == '-';
        t.erase(0, 1);
    }
    // Catches empty text and a lone sign, which would otherwise be read as 0.
    if (t.empty()) return std::nullopt;
    long long v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Tested after each digit, so v is at most 2^40 when it is next multiplied, and v * 10 + 9
        // cannot overflow long long.
        if (v > (1LL << 40)) return std::nullopt;  // far beyond every accepted range
    }
    if (negative) v = -v;
    if (v < min || v > max) return std::nullopt;
    return v;
}

// A pid that may be handed to kill(2): never 0, 1, negative or beyond pid_t
// (those would address process groups, init or every process).
bool signalable(std::uint32_t pid) { return pid >= 2 && pid <= static_cast<std::uint32_t>(INT_MAX); }

// Returns 0 or the errno value. A pid that signalable refuses gives ESRCH without a call to kill,
// so callers handle it like a process that has already gone.
int send_signal(std::uint32_t pid, int sig) {
    if (!signalable(pid)) return ESRCH;
    if (::kill(static_cast<pid_t>(pid), sig) == 0) return 0;
    return errno;
}

std::string proc_path(std::uint32_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

bool is_zombie(std::uint32_t pid) {
    auto stat = files::read_file_or_errno(proc_path(pid, "stat"));
    // An unreadable stat is no proof of a zombie; pid_alive then relies on its signal probe alone.
    if (!stat) return false;
    // The name in parentheses may itself hold ')' or spaces, so the last ')' is the one that ends
    // it. In "12 (a) b) Z 1" the state is two characters after that.
    auto close_paren = stat->rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat->size() && (*stat)[close_paren + 2] == 'Z';
}

std::optional<uid_t> process_real_uid(std::uint32_t pid) {
    auto status = files::read_file_or_errno(proc_path(pid, "status"));
    if (!status) return std::nullopt;
    // The newline ties the match to the start of a line; pos + 5 below skips it together with
    // "Uid:".
    auto pos = status->find("\nUid:");
    if (pos == std::string::npos) return std::nullopt;
    auto line_end = status->find('\n', pos + 1);
    std::string fields = trim_ws(status->substr(pos + 5, line_end == std::string::npos ? std::string::npos : line_end - pos - 5));
    // The line lists the real, effective, saved and file-system uid in that order, so
    // "1000\t0\t0\t0" gives 1000.
    auto v = parse_decimal(fields.substr(0, fields.find_first_of(" \t")), false, 0, UINT_MAX);
    if (!v) return std::nullopt;
    return static_cast<uid_t>(*v);
}

// `path` is `<base>/<one component>/<tail...>`.
bool matches_versioned(const fs::path& path, const fs::path& base, const std::vector<std::string>& tail) {
    // This compares text only, so the caller must have normalised both paths. With base "/b" and
    // tail {"sing-box"}, "/b/A/sing-box" gives the parts "A" and "sing-box" and matches.
    auto rel = path.lexically_relative(base);
    // A path outside `base` can only be reached through "..".
    if (rel.empty() || *rel.begin() == "..") return false;
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    // The count must be exact: "/b/u1000/A/sing-box" has three parts where two are wanted, and so
    // does not match base "/b".
    if (parts.size() != tail.size() + 1 || parts[0] == "." || parts[0].empty()) return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (parts[i + 1] != tail[i]) return false;
    return true;
}

void delete_quietly(const fs::path& p) {
    // With an error_code the removal reports failure there instead of throwing, and the result is
    // dropped on purpose: a missing file is as good as a deleted one.
    std::error_code ec;
    fs::remove(p, ec);
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since
// boot. With the pid it names one process for as long as the machine runs.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    auto stat = files::read_file_or_errno(proc_path(pid, "stat"));
    if (!stat) return std::nullopt;
    auto close_paren = stat->rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    // Splitting starts behind the name, whose spaces would otherwise shift the field numbers.
    std::istringstream fields(stat->substr(close_paren + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index)  // field 3 (the state) follows the name
        if (index == 22) return parse_decimal(field, false, 0, LLONG_MAX);
    return std::nullopt;
}

// The identity recorded beside the pid file: the engine's start time and its
// command line (arguments joined by NUL), so a process can be recognised
// without /proc/<pid>/exe, which the capability-bearing engine copy hides.
struct RecordedIdentity {
    std::uint32_t pid = 0;
    std::uint64_t start_ticks = 0;
    // Each argument ends with a NUL, as in /proc/<pid>/cmdline, so the two are compared as whole
    // strings.
    std::string cmdline;
};

Result<fs::path> runtime_identity_path(App& app) {
    auto pid_path = runtime_pid_path(app);
    if (!pid_path) return std::unexpected(pid_path.error());
    return pid_path->parent_path() / "linux-sing-box.identity";
}

// A missing file, broken JSON or a field of the wrong type all give none, and
// is_own_engine_process then goes by the executable's path.
std::optional<RecordedIdentity> read_identity(App& app) {
    auto path = runtime_identity_path(app);
    if (!path) return std::nullopt;
    auto text = files::read_file_or_errno(*path);
    if (!text) return std::nullopt;
    json j = parse_json_or_discarded(*text);
    if (!j.is_object()) return std::nullopt;
    auto pid = j.find("pid"), start = j.find("startTicks"), cmd = j.find("cmdline");
    // The types are checked before get is called below, because a mismatch there would throw.
    if (pid == j.end() || !pid->is_number_unsigned() || start == j.end() || !start->is_number_unsigned() ||
        cmd == j.end() || !cmd->is_array())
        return std::nullopt;
    RecordedIdentity id{pid->get<std::uint32_t>(), start->get<std::uint64_t>(), {}};
    for (const auto& arg : *cmd) {
        if (!arg.is_string()) return std::nullopt;
        // Rebuilds the raw form from the array: ["a", "b"] becomes "a", NUL, "b", NUL.
        id.cmdline += arg.get<std::string>();
        id.cmdline += '\0';
    }
    return id;
}

// This user's link to the root-owned copy ("<product>/u<uid>/<version>/sing-box"),
// the stored copy itself, or the data-folder copy of any version.
bool is_engine_path(App& app, fs::path exe) {
    std::error_code ec;
    // Links are resolved here and in the base folders below, so a symlinked folder does not make
    // equal places look different. If resolving fails, the path is compared as it was given.
    if (auto real = fs::weakly_canonical(exe, ec); !ec) exe = real;
    exe = exe.lexically_normal();
    fs::path product_dir = fs::weakly_canonical(privileged_engine_dir(), ec);
    if (ec) product_dir = privileged_engine_dir().lexically_normal();
    if (matches_versioned(exe, product_dir, {"sing-box"})) return true;
    // matches_versioned leaves just one component free, so the account folder has to be part of
    // the base. This also keeps out links kept for other uids.
    if (matches_versioned(exe, product_dir / ("u" + std::to_string(::geteuid())), {"sing-box"})) return true;
    auto data = app.data_dir();
    if (!data) return false;
    fs::path runtime_root = fs::weakly_canonical(*data / "sing-box", ec);
    if (ec) runtime_root = (*data / "sing-box").lexically_normal();
    // The tail must stay in step with the layout data_engine_path builds, or a running data-folder
    // engine would no longer be recognised.
    return matches_versioned(exe, runtime_root, {"binaries", "linux-x64", "sing-box"});
}

// The processes `pid` started that still run, read while it is alive: once it
// is killed they belong to another parent.
std::vector<std::uint32_t> running_children(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    std::error_code ec;
    // The kernel lists children per thread, under the thread that started them, so every entry of
    // the task folder is visited. If the folder cannot be opened or read further, the children
    // found so far are returned.
    for (auto it = fs::directory_iterator(proc_path(pid, "task"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        auto text = files::read_file_or_errno(it->path() / "children");
        if (!text) continue;
        std::istringstream in(*text);
        for (std::uint32_t child = 0; in >> child;) out.push_back(child);
    }
    return out;
}

}  // namespace

ProcessTimings& process_timings() {
    // One object shared by all callers, so a changed value takes effect at the next read.
    static ProcessTimings timings;
    return timings;
}

fs::path system_root() {
    std::lock_guard lock(g_root_mutex);
    return g_system_root;
}

void set_system_root(fs::path root) {
    std::lock_guard lock(g_root_mutex);
    g_system_root = std::move(root);
}

// Built anew on each call, so set_system_root also moves the paths derived from it.
fs::path privileged_engine_dir() { return system_root() / "usr" / "local" / "lib" / "ravu2"; }

fs::path privileged_engine_store_path(const std::string& resource_version) {
    return privileged_engine_dir() / resource_version / "sing-box";
}

fs::path privileged_engine_path(const std::string& resource_version, uid_t uid) {
    return privileged_engine_dir() / ("u" + std::to_string(uid)) / resource_version / "sing-box";
}

Result<fs::path> data_engine_path(App& app, const std::string& resource_version) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "sing-box" / resource_version / "binaries" / "linux-x64" / "sing-box";
}

Result<fs::path> runtime_pid_path(App& app) {
    auto dir = app.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "runtime" / "linux-sing-box.pid";
}

Status remember_runtime_pid(App& app, std::uint32_t pid) {
    auto path = runtime_pid_path(app);
    if (!path) return std::unexpected(path.error());
    if (!path->has_parent_path())
        return fail("LINUX_RUNTIME_PID_WRITE_FAILED", "Linux runtime pid file path has no parent directory",
                    json{{"path", path_to_string(*path)}});
    auto failed = [&](const std::string& reason) {
        return fail("LINUX_RUNTIME_PID_WRITE_FAILED", "Failed to write Linux runtime pid file",
                    json{{"path", path_to_string(*path)}, {"pid", pid}, {"reason", reason}});
    };
    // Replaced whole through a temporary sibling, so a reader never sees a half-written pid.
    if (auto err = files::atomic_replace(*path, std::to_string(pid), 0600)) return failed(*err);
    // The identity beside it: start time and command line, read while the process is surely ours.
    // Without them (no such process) no identity is kept, and the executable-path rule applies.
    auto id_path = runtime_identity_path(app);
    if (!id_path) return std::unexpected(id_path.error());
    auto start = process_start_ticks(pid);
    auto cmdline = files::read_file_or_errno(proc_path(pid, "cmdline"));
    // Any identity left from an earlier process is deleted here, so it cannot stand beside the new
    // pid. The pid file is already written, hence the success.
    if (!start || !cmdline || cmdline->empty()) {
        delete_quietly(*id_path);
        return {};
    }
    json args = json::array();
    // Cuts the text at each NUL. For "a", NUL, "b", NUL, `at` goes 0, 2, 4 and stops at the size
    // of 4; a last argument without a NUL runs to the end.
    for (std::size_t at = 0; at < cmdline->size();) {
        auto end = cmdline->find('\0', at);
        if (end == std::string::npos) end = cmdline->size();
        args.push_back(lossy_utf8(cmdline->substr(at, end - at)));
        at = end + 1;
    }
    if (auto e = files::atomic_replace(*id_path, json{{"pid", pid}, {"startTicks", *start}, {"cmdline", args}}.dump(), 0600))
        return failed(*e);
    return {};
}

Result<std::optional<std::uint32_t>> read_runtime_pid(App& app) {
    auto path = runtime_pid_path(app);
    if (!path) return std::unexpected(path.error());
    auto content = files::read_file_or_errno(*path);
    if (!content) {
        if (content.error() == ENOENT) return std::optional<std::uint32_t>{};
        return fail("LINUX_RUNTIME_PID_READ_FAILED", "Failed to read Linux runtime pid file",
                    json{{"path", path_to_string(*path)}, {"reason", errno_message(content.error())}});
    }
    if (!valid_utf8(*content))
        return fail("LINUX_RUNTIME_PID_READ_FAILED", "Failed to read Linux runtime pid file",
                    json{{"path", path_to_string(*path)}, {"reason", "stream did not contain valid UTF-8"}});
    // 0 and 1 are returned like any other number; pid_alive refuses them, and stop_runtime_only
    // then clears the files.
    if (auto v = parse_decimal(trim_ws(*content), false, 0, UINT32_MAX)) return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
    // Text that is no pid would fail in the same way on each read, so the files are deleted and
    // none is reported, unless the deletion itself fails.
    if (auto r = clear_runtime_pid(app); !r) return std::unexpected(r.error());
    return std::optional<std::uint32_t>{};
}

Status clear_runtime_pid(App& app) {
    auto path = runtime_pid_path(app);
    if (!path) return std::unexpected(path.error());
    // A file that is already gone counts as cleared, so this can be called repeatedly.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
        return fail("LINUX_RUNTIME_PID_WRITE_FAILED", "Failed to delete Linux runtime pid file",
                    json{{"path", path_to_string(*path)}, {"reason", errno_message(errno)}});
    // Only the pid file decides the result; an identity that cannot be deleted is ignored.
    if (auto id_path = runtime_identity_path(app)) delete_quietly(*id_path);
    return {};
}

bool pid_alive(std::uint32_t pid) {
    if (!signalable(pid)) return false;
    int err = send_signal(pid, 0);
    if (err != 0 && err != EPERM) return false;
    // A zombie still answers signal 0. Without this check a wait would run to its time-out for an
    // engine that has exited but is not yet reaped.
    return !is_zombie(pid);
}

bool is_own_engine_process(App& app, std::uint32_t pid) {
    // Our own pid is excluded, so a reused number can never make the application signal itself.
    if (!signalable(pid) || pid == static_cast<std::uint32_t>(::getpid())) return false;
    auto uid = process_real_uid(pid);
    if (!uid || *uid != ::getuid()) return false;
    // Recorded at the spawn: the same start time and command line name that very
    // process (a reused pid starts later), whose program must be one of our engines.
    if (auto id = read_identity(app); id && id->pid == pid) {
        auto start = process_start_ticks(pid);
        auto cmdline = files::read_file_or_errno(proc_path(pid, "cmdline"));
        // Once an identity names this pid it decides alone: a mismatch is a no, without a second
        // try through the executable's path.
        if (!start || *start != id->start_ticks || !cmdline || *cmdline != id->cmdline) return false;
        // The text up to the first NUL is the program as it was started.
        return is_engine_path(app, id->cmdline.substr(0, id->cmdline.find('\0')));
    }
    std::error_code ec;
    fs::path exe = fs::read_symlink(proc_path(pid, "exe"), ec);
    if (ec) return false;
    // An engine whose file was replaced since it started still names its old path.
    std::string text = exe.string();
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix to the link's target, and with it the last component would not
    // equal "sing-box".
    if (text.ends_with(deleted)) exe = text.substr(0, text.size() - deleted.size());
    return is_engine_path(app, exe);
}

Task<bool> wait_for_pid_exit(std::uint32_t pid, std::uint64_t timeout_ms) {
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        // Probed before the time is checked, so a time-out of 0 still gets one probe. With 250 ms
        // and a poll of 100 the probes fall at about 0, 100, 200 and 300 ms, and the last one can
        // still succeed.
        if (!pid_alive(pid)) co_return true;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (static_cast<std::uint64_t>(elapsed.count()) >= timeout_ms) co_return false;
        co_await sleep_for(std::chrono::milliseconds(process_timings().poll_ms));
    }
}

Task<Status> stop_runtime_only(App& app) {
    auto read = read_runtime_pid(app);
    if (!read) co_return std::unexpected(read.error());
    // Clearing without a pid still removes an identity file left on its own.
    if (!*read) co_return clear_runtime_pid(app);
    const std::uint32_t pid = **read;
    // Nothing is signalled here and the stop counts as done, because the recorded engine no longer
    // runs.
    if (!pid_alive(pid) || !is_own_engine_process(app, pid)) {
        spdlog::info("[linux] PID {} is not a running sing-box process; clearing stale pid file.", pid);
        co_return clear_runtime_pid(app);
    }
    if (int err = send_signal(pid, SIGTERM); err != 0) {
        // The engine ended between the check above and the signal.
        if (err == ESRCH) co_return clear_runtime_pid(app);
        co_return fail("LINUX_RUNTIME_STOP_FAILED", "Failed to request Linux runtime stop",
                       json{{"pid", pid}, {"reason", errno_message(err)}});
    }
    const auto& t = process_timings();
    if (co_await wait_for_pid_exit(pid, t.stop_grace_ms)) co_return clear_runtime_pid(app);
    spdlog::warn("[linux] sing-box did not stop gracefully within {}ms pid={}; force killing", t.stop_grace_ms, pid);
    // The pid is signalled again only while it still is our engine.
    if (is_own_engine_process(app, pid)) {
        if (int err = send_signal(pid, SIGKILL); err != 0 && err != ESRCH)
            co_return fail("LINUX_RUNTIME_STOP_FAILED", "Failed to force stop Linux runtime",
                           json{{"pid", pid}, {"reason", errno_message(err)}});
    }
    // Also reached when no SIGKILL was sent, so the files are cleared only after the pid has been
    // seen gone.
    if (co_await wait_for_pid_exit(pid, t.force_kill_wait_ms)) co_return clear_runtime_pid(app);
    co_return fail("LINUX_RUNTIME_STOP_FAILED", "Linux runtime is still running after force kill", json{{"pid", pid}});
}

// A read error is logged and reported as not running. The query can also change the disk, since
// read_runtime_pid deletes a file that holds no pid.
bool LinuxRuntime::is_running(App& app) {
    auto read = read_runtime_pid(app);
    if (!read) {
        spdlog::warn("[linux] Failed to inspect runtime pid file: {}", to_debug_string(read.error()));
        return false;
    }
    if (!*read) return false;
    return pid_alive(**read) && is_own_engine_process(app, **read);
}

void kill_stale_singbox_processes(App& app) {
    spdlog::info("[vpn] Cleaning up stale sing-box processes on startup");
    auto path = runtime_pid_path(app);
    if (!path) return;
    auto forget = [&] {
        delete_quietly(*path);
        if (auto id = runtime_identity_path(app)) delete_quietly(*id);
    };
    auto content = files::read_file_or_errno(*path);
    if (!content) return;
    // Reads the file itself, with a signed range, instead of calling read_runtime_pid. "-1" parses
    // and is forgotten below, while "abc" or 5000000000 gives no value and leaves the file in
    // place.
    auto parsed = parse_decimal(trim_ws(*content), true, INT32_MIN, INT32_MAX);
    if (!parsed) return;
    if (*parsed < 2) {
        forget();
        return;
    }
    // The value now lies between 2 and INT32_MAX, so the cast keeps it.
    const auto pid = static_cast<std::uint32_t>(*parsed);
    if (!pid_alive(pid) || !is_own_engine_process(app, pid)) {
        forget();
        return;
    }
    spdlog::info("[vpn] Terminating stale Linux MIRQ sing-box process by PID: {}", pid);
    if (int err = send_signal(pid, SIGTERM); err != 0) {
        // ESRCH means it has just ended. After other errors the files stay, so the next start can
        // try again.
        if (err == ESRCH) {
            forget();
            return;
        }
        spdlog::warn("[vpn] Failed to send SIGTERM to stale Linux sing-box pid={}; retaining PID file", pid);
        return;
    }
    // A stopped engine acts on the SIGTERM, and so ends through its own
    // shutdown, only once it runs again.
    (void)send_signal(pid, SIGCONT);
    const auto& t = process_timings();
    const auto poll = std::chrono::milliseconds(t.poll_ms);
    // Sleeps before each check and succeeds only when one check finds none of the pids alive. By
    // default this allows about 2 s after SIGTERM (20 checks of 100 ms) and 1 s after SIGKILL.
    auto gone_within = [&](unsigned checks, const std::vector<std::uint32_t>& pids) {
        for (unsigned i = 0; i < checks; ++i) {
            std::this_thread::sleep_for(poll);
            if (std::none_of(pids.begin(), pids.end(), pid_alive)) return true;
        }
        return false;
    };
    if (gone_within(t.stale_term_checks, {pid})) {
        forget();
        return;
    }
    spdlog::warn("[vpn] Process {} did not terminate gracefully, force killing with SIGKILL", pid);
    // A desktop setting the engine was writing on its way out (its switch-off)
    // is still under way in a child that outlives it: the clean-up ends after
    // that child too, so the settings read next are the final ones.
    const auto children = running_children(pid);
    // Stays true when the process is no longer ours and nothing is sent; the wait below then
    // settles whether the pid is gone.
    bool killed = true;
    if (is_own_engine_process(app, pid)) {
        int err = send_signal(pid, SIGKILL);
        killed = err == 0 || err == ESRCH;
    }
    if (killed && gone_within(t.stale_kill_checks, {pid})) {
        // The result is ignored, so a child that outlasts this wait delays the start-up but does
        // not keep the pid file.
        if (!children.empty()) (void)gone_within(t.stale_kill_checks, children);
        forget();
        return;
    }
    spdlog::error("[vpn] Stale Linux sing-box pid={} is still running; retaining PID file for recovery", pid);
}

}  // namespace ravu2::platform::linux
