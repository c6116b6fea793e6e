/*
 * Starts child processes, feeds and drains their standard streams through pipes, and turns the
 * captured bytes into text. run_command carries the whole life of a child, from pipes and spawn
 * through input and output to the wait, and reports launch failures as text. The two summary
 * functions work on its finished result and share the UTF-8 repair and trimming helpers. Of the
 * two program lookups, one accepts the first path that exists, while the other also demands root
 * ownership and closed write permissions.
 */
#include "platform/linux/process_util.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

extern char** environ;

namespace ravu2::platform::linux {
namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, and the second close could hit a descriptor opened since.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Close-on-exec keeps these ends out of every spawned program, including one started by another
// thread. A stray copy of a write end would hold back the reader's end of file.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    read_end.fd = p[0];
    write_end.fd = p[1];
    return true;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Writes all of `data` to `fd`, ignoring a reader that went away (EPIPE).
void write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    // Replaces a single byte and moves on by one, so the bytes after it are judged afresh: E2 82
    // 41 gives two replacement characters, then "A".
    const auto bad = [&] {
        out += "\xEF\xBF\xBD";
        ++i;
    };
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int len = 0;
        unsigned cp = 0;
        // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF. The
        // mask keeps the lead's payload bits.
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else {
            bad();
            continue;
        }
        if (i + len > s.size()) {
            bad();
            continue;
        }
        bool ok = true;
        for (int k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Well-formed bytes can still be invalid: overlong forms, surrogates (ED A0 80 gives
        // 0xD800) and values past 0x10FFFF.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            bad();
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string trim_ws(std::string_view t) {
    const char* ws = " \t\n\r\f\v";
    auto b = t.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = t.find_last_not_of(ws);
    return std::string(t.substr(b, e - b + 1));
}

CommandResult run_command(const CommandSpec& spec) {
    // A child that closes its input early must not end us with SIGPIPE.
    static const bool sigpipe_ignored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipe_ignored;

    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return std::unexpected(errno_text(errno));

    std::vector<std::string> argv_s;
    argv_s.push_back(spec.program);
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_s, which must not change from here until the spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they survive into the program.
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    pid_t pid = -1;
    // The error is the return value, not errno.
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(errno_text(rc));
    // While the parent still held out_w or err_w, the reads below would never see end of file.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    if (spec.input) write_all(in_w.fd, *spec.input);
    // Ends the child's input; without any input text it reads an empty stream.
    in_w.reset();

    CommandOutput result;
    // Both streams are drained together, since a child blocked on a full error pipe would never
    // finish its output.
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[k]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll skips negative descriptors, so a finished stream drops out while the other
                // goes on.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

std::optional<std::filesystem::path> find_executable_path(const std::string& name) {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        candidates.push_back(fs::path(dir) / name);
    // A PATH that is not valid UTF-8 is ignored as a whole.
    if (const char* path = std::getenv("PATH"); path && lossy_utf8(path) == path) {
        std::string_view rest(path);
        while (true) {
            auto colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // An empty entry stands for the current folder.
            candidates.push_back(fs::path(entry.empty() ? std::string(".") : std::string(entry)) / name);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    return std::nullopt;
}

const std::vector<std::filesystem::path>& system_program_dirs() {
    static const std::vector<std::filesystem::path> dirs = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    return dirs;
}

std::optional<std::filesystem::path> find_system_program(const std::string& name, const std::vector<std::filesystem::path>& dirs) {
    namespace fs = std::filesystem;
    // A slash could lead the joined path out of the listed folder.
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    auto root_only = [](const fs::path& p, bool dir) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
    };
    for (const auto& dir : dirs) {
        if (!dir.is_absolute()) continue;
        std::error_code ec;
        // The checks apply to the link's final target and that target's own folder.
        const fs::path real = fs::canonical(dir / name, ec);
        if (ec || !root_only(real, false) || !root_only(real.parent_path(), true)) continue;
        return dir / name;
    }
    return std::nullopt;
}

std::string command_output_text(const CommandOutput& output) {
    // Trimming also removes the joining line feed when either stream is empty.
    return trim_ws(lossy_utf8(output.out) + "\n" + lossy_utf8(output.err));
}

std::string command_status_text(const CommandOutput& output) {
    std::string status = output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : "None";
    return "status=" + status + ", stderr=" + trim_ws(lossy_utf8(output.err));
}

}  // namespace ravu2::platform::linux
