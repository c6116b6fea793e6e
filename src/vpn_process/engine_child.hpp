#pragma once
// One spawned engine process with its three pipes, and the process-level
// operations on it: spawn, non-blocking exit poll, blocking wait, hard kill.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ravu2 {

// A POSIX wait status with the two readings the runtime uses.
struct WaitStatus {
    int raw = 0;
    bool success() const { return raw == 0; }
    // The exit code when the process exited normally; none after a signal.
    std::optional<int> code() const;
    // The signal that ended the process; none after a normal exit.
    std::optional<int> signal() const;
    // "Some(1)" / "None" as written into log lines and status details.
    std::string code_text() const;
};

struct EngineChild {
    EngineChild(pid_t pid, int in, int out, int err);
    ~EngineChild();
    EngineChild(const EngineChild&) = delete;
    EngineChild& operator=(const EngineChild&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Non-blocking: none while the process runs, its status once it has exited
    // (kept, so every later poll answers the same), or the system error text.
    std::expected<std::optional<WaitStatus>, std::string> try_wait();
    // Blocking wait for the exit.
    std::expected<WaitStatus, std::string> wait();
    // Blocks until the process has exited and its status is collected (true) or
    // `limit` has passed (false). Woken by the exit itself, not by polling.
    bool wait_exit_for(std::chrono::milliseconds limit);
    // A descriptor of its own that turns readable once the process has ended
    // (a pidfd), for waiting on the exit without polling; -1 where the kernel
    // has none. The caller closes it.
    int duplicate_exit_fd() const;
    // SIGKILL through the handle; does nothing once the process has been reaped.
    std::expected<void, std::string> kill();
    // True once an exit status has been collected.
    bool reaped();

    // Hands a pipe end over to its reader or writer (-1 when already taken).
    int take_stdin();
    int take_stdout();
    int take_stderr();
    // Closes the pipe ends the handle still holds; neither signals nor waits.
    void release();

private:
    pid_t pid_;
    std::mutex mutex_;
    std::optional<WaitStatus> status_;
    int stdin_fd_;
    int stdout_fd_;
    int stderr_fd_;
    int pidfd_ = -1;  // readable once the process has exited; -1 where the kernel has none
};

// Spawns `program args...` with three fresh pipes; the environment and working
// directory are inherited. The error is the system error text.
std::expected<std::shared_ptr<EngineChild>, std::string> spawn_engine_child(const std::filesystem::path& program,
                                                                            const std::vector<std::string>& args);

// The text of an OS error number the way the runtime reports it: "<text> (os error N)".
std::string os_error_text(int err);

}  // namespace ravu2
