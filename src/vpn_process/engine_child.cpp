#include "vpn_process/engine_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <cstring>
#include <memory>
#include <utility>

extern char** environ;

namespace ravu2 {

std::optional<int> WaitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> WaitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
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

EngineChild::EngineChild(pid_t pid, int in, int out, int err)
    : pid_(pid), stdin_fd_(in), stdout_fd_(out), stderr_fd_(err),
      // Not yet reaped, so the pid still names this child.
      pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (pidfd_ >= 0) (void)::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
}

EngineChild::~EngineChild() {
    release();
    close_fd(pidfd_);
}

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

bool EngineChild::wait_exit_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto polled = try_wait(); polled && polled->has_value()) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd_ >= 0) {
            pollfd p{pidfd_, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
}

int EngineChild::duplicate_exit_fd() const { return pidfd_ < 0 ? -1 : ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0); }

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

namespace {

// Spawns run on one thread that lives as long as the process: the kernel sends
// the parent-death signal when the thread that forked the child ends, not only
// when the process does.
class SpawnThread {
public:
    static SpawnThread& get() {
        static SpawnThread* instance = new SpawnThread();  // never destroyed: the thread outlives main()
        return *instance;
    }
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    SpawnThread() {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "ravu2-spawn");
            // Children start from a clean signal mask whatever the caller's thread had.
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return !queue_.empty(); });
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// In the forked child: async-signal-safe calls only, then exec. On failure the
// errno goes back through `report` and the child ends.
[[noreturn]] void child_failed(int report) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

[[noreturn]] void exec_child(const char* program, char* const argv[], pid_t parent, int in, int out, int err,
                             int out_read, int err_read, int report) {
    // Ends the engine cleanly (its own clean-up of the desktop proxy included)
    // when the client dies without stopping it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_failed(report);
    if (::getppid() != parent) ::_exit(127);  // the client is already gone
    // The engine also keeps a read end of its own output pipes: once the client
    // is gone, its last log lines (written while it cleans up) find a reader
    // instead of failing and ending it before the clean-up is done.
    if (::fcntl(out_read, F_DUPFD, 3) < 0 || ::fcntl(err_read, F_DUPFD, 3) < 0) child_failed(report);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_failed(report);
    ::execve(program, argv, environ);
    child_failed(report);
}

}  // namespace

std::expected<std::shared_ptr<EngineChild>, std::string> spawn_engine_child(const std::filesystem::path& program,
                                                                            const std::vector<std::string>& args) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in, out, err, report}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return std::unexpected(os_error_text(e));
    }
    // Room for the log lines an engine writes while nobody reads them any more.
    (void)::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    (void)::fcntl(err[1], F_SETPIPE_SZ, 1 << 20);

    std::vector<std::string> argv_store;
    argv_store.push_back(program.string());
    for (const auto& a : args) argv_store.push_back(a);
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const auto [pid, fork_errno] = SpawnThread::get().run([&] {
        pid_t p = ::fork();
        if (p == 0) exec_child(program.c_str(), argv.data(), parent, in[0], out[1], err[1], out[0], err[0], report[1]);
        return std::pair<pid_t, int>(p, p < 0 ? errno : 0);
    });
    if (pid < 0) {
        close_all();
        return std::unexpected(os_error_text(fork_errno));
    }
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(report[1]);
    // The exec closes the report pipe: no bytes means the engine is running.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_fd(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close_all();
        return std::unexpected(os_error_text(child_errno));
    }
    // Writes to a pipe whose reader has gone must fail, not kill the client.
    ::signal(SIGPIPE, SIG_IGN);
    return std::make_shared<EngineChild>(pid, in[1], out[0], err[0]);
}

}  // namespace ravu2
