#include "vpn_process/engine_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

extern char** environ;

namespace ravu2 {

std::optional<int> WaitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::string WaitStatus::code_text() const {
    auto c = code();
    return c ? "Some(" + std::to_string(*c) + ")" : std::string("None");
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

namespace {
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

EngineChild::~EngineChild() { release(); }

std::expected<std::optional<WaitStatus>, std::string> EngineChild::try_wait() {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(os_error_text(errno));
    if (r == 0) return std::optional<WaitStatus>{};
    status_ = WaitStatus{st};
    return status_;
}

std::expected<WaitStatus, std::string> EngineChild::wait() {
    {
        std::lock_guard lock(mutex_);
        if (status_) return *status_;
    }
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard lock(mutex_);
    if (status_) return *status_;  // reaped by a concurrent poll
    if (r < 0) return std::unexpected(os_error_text(errno));
    status_ = WaitStatus{st};
    return *status_;
}

std::expected<void, std::string> EngineChild::kill() {
    std::lock_guard lock(mutex_);
    // Once reaped, the pid may already belong to another process.
    if (status_) return {};
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

bool EngineChild::reaped() {
    std::lock_guard lock(mutex_);
    return status_.has_value();
}

int EngineChild::take_stdin() {
    std::lock_guard lock(mutex_);
    return std::exchange(stdin_fd_, -1);
}
int EngineChild::take_stdout() {
    std::lock_guard lock(mutex_);
    return std::exchange(stdout_fd_, -1);
}
int EngineChild::take_stderr() {
    std::lock_guard lock(mutex_);
    return std::exchange(stderr_fd_, -1);
}

void EngineChild::release() {
    std::lock_guard lock(mutex_);
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

std::expected<std::shared_ptr<EngineChild>, std::string> spawn_engine_child(const std::filesystem::path& program,
                                                                            const std::vector<std::string>& args) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return std::unexpected(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    for (const auto& a : args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    if (rc != 0) {
        close_all();
        return std::unexpected(os_error_text(rc));
    }
    // Writes to a pipe whose reader has gone must fail, not kill the client.
    ::signal(SIGPIPE, SIG_IGN);
    return std::make_shared<EngineChild>(pid, in[1], out[0], err[0]);
}

}  // namespace ravu2
