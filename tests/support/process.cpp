/*
 * Starts child processes through posix_spawnp, each leading a process group of its own, so a
 * signal to the negative pid also reaches the descendants that stay in that group. run() feeds the
 * input from a thread while it polls both output pipes, and collects the exit status once both are
 * at end of file or the time is up. Child instead sends both output streams to one temporary file,
 * which output() reads again on each call. Its reaped_ flag and saved status matter because a wait
 * status can be collected only once.
 */
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.hpp"

extern char** environ;

namespace ravu2::test {
namespace {

// A child that closed its input must not kill the test with SIGPIPE.
const bool kIgnoreSigpipe = [] {
    // With SIGPIPE ignored, a write to a pipe without readers returns -1, which is what ends the
    // write loops below.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// The steps apply in order: inherit, remove, then set. A name listed in both unset_env and env
// therefore ends up set.
std::vector<std::string> build_env(const RunOptions& opts) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& k : opts.unset_env) env.erase(k);
    for (const auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The pointers borrow from `v`, which must outlive them and stay unchanged. The closing null is
// the end marker that argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The caller still owns the descriptors passed in and closes its own copies afterwards; -1 for
// close_in_child means nothing extra to close.
pid_t spawn(const std::vector<std::string>& argv_in, const RunOptions& opts, int in_fd, int out_fd, int err_fd,
            int close_in_child) {
    auto argv = argv_in;
    auto envs = build_env(opts);
    auto cargv = c_strings(argv);
    auto cenv = c_strings(envs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (close_in_child >= 0) posix_spawn_file_actions_addclose(&fa, close_in_child);
    if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child's pid, which is what makes kill(-pid, ...)
    // work later.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("spawn " + argv_in[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
    int in_p[2], out_p[2], err_p[2];
    if (pipe2(in_p, O_CLOEXEC) || pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = spawn(argv, opts, in_p[0], out_p[1], err_p[1], -1);
    // The parent must drop its copies of the child's ends: while it held a write end, the reads
    // below would never see end of file.
    close(in_p[0]);
    close(out_p[1]);
    close(err_p[1]);
    // Writing on its own thread avoids a deadlock where the child blocks on a full output pipe
    // while the parent blocks on a full input pipe. Without input the pipe is closed at once, so
    // the child reads end of file.
    std::thread writer([fd = in_p[1], input = opts.input.value_or("")] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(fd);
    });
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        // Waits for the time left but at most one second: 120000 ms left waits 1000, 400 ms left
        // waits 400.
        int n = poll(fds, 2, int(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive without POLLIN, so it also leads to a read, which returns the
            // remaining bytes or 0. Finished entries hold -1, which poll ignores.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(got));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // Joined after the wait, since a child that exits without reading its input closes the read
    // end, which fails a pending write and lets the thread finish.
    writer.join();
    // A timed-out run keeps exit_code at -1, even if the child managed to exit normally before the
    // kill.
    if (WIFEXITED(status) && !r.timed_out) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    return r;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opts) {
    int in_p[2];
    if (pipe2(in_p, O_CLOEXEC)) throw std::runtime_error("pipe");
    char tmpl[] = "/tmp/ravu2-child.XXXXXX";
    int log_fd = mkstemp(tmpl);
    if (log_fd < 0) throw std::runtime_error("mkstemp");
    log_path_ = tmpl;
    // Both output streams share one open file and thus one offset, so their writes land one after
    // the other instead of overwriting each other.
    pid_ = spawn(argv, opts, in_p[0], log_fd, log_fd, in_p[1]);
    close(in_p[0]);
    close(log_fd);
    stdin_fd_ = in_p[1];
    // Given input is written in full and then closed before the constructor returns; input larger
    // than the pipe's buffer waits for the child to read.
    if (opts.input) {
        write_input(*opts.input);
        close_input();
    }
}

Child::~Child() {
    if (!reaped_) stop(std::chrono::milliseconds(2000));
    close_input();
    unlink(log_path_.c_str());
}

bool Child::running() {
    if (reaped_) return false;
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child still runs.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

// SIGTERM goes to the child alone, the later SIGKILL to its whole group. The result is a raw wait
// status: on Linux, exit code 3 comes back as 768 (3 * 256). Once the child is reaped, the saved
// status is returned at once.
int Child::stop(std::chrono::milliseconds grace) {
    if (reaped_) return status_;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
}

std::string Child::output() const {
    try {
        return read_file(log_path_);
    } catch (...) {
        return {};
    }
}

// Loops because write may accept only part of the text; does nothing once the input is closed.
void Child::write_input(const std::string& text) {
    size_t off = 0;
    while (stdin_fd_ >= 0 && off < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + off, text.size() - off);
        if (n <= 0) break;
        off += size_t(n);
    }
}

void Child::close_input() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    // The -1 makes a second close_input() a no-op, as when the destructor follows an explicit
    // call.
    stdin_fd_ = -1;
}

}  // namespace ravu2::test
