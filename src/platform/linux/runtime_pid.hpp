#pragma once
// The engine's pid file ("runtime/linux-sing-box.pid"), recognising this
// installation's engine process, stopping it, and the start-up clean-up.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/types.h>
#include <unistd.h>

#include "app/app.hpp"
#include "platform/privileged_runtime.hpp"

namespace ravu2::platform::linux {

// Waits of the stop paths; tests shorten them.
struct ProcessTimings {
    std::uint64_t stop_grace_ms = 12000;      // after SIGTERM (LinuxRuntime::stop)
    std::uint64_t force_kill_wait_ms = 2000;  // after SIGKILL (LinuxRuntime::stop)
    std::uint64_t poll_ms = 100;
    unsigned stale_term_checks = 20;  // start-up clean-up: checks after SIGTERM
    unsigned stale_kill_checks = 10;  // start-up clean-up: checks after SIGKILL
};
ProcessTimings& process_timings();

// The file-system root under which the root-owned engine copy lives ("/" normally).
std::filesystem::path system_root();
void set_system_root(std::filesystem::path root);

// "<root>/usr/local/lib/ravu2": everything in it is put there by the root step of
// the TUN setup.
std::filesystem::path privileged_engine_dir();
// "<product>/<resource version>/sing-box": the only file that ever carries the TUN
// capabilities, in a folder only root may enter. The sudoers rule names this path.
std::filesystem::path privileged_engine_store_path(const std::string& resource_version);
// "<product>/u<uid>/<resource version>/sing-box": a hard link to the stored copy,
// the path the user runs. Its "u<uid>" folder is root's and closed to everybody but
// that one account, which an access list entry lets read and enter it; the user can
// neither widen it nor reach another account's link.
std::filesystem::path privileged_engine_path(const std::string& resource_version, uid_t uid = ::geteuid());
// "<data>/sing-box/<resource version>/binaries/linux-x64/sing-box".
Result<std::filesystem::path> data_engine_path(App& app, const std::string& resource_version);

Result<std::filesystem::path> runtime_pid_path(App& app);
Status remember_runtime_pid(App& app, std::uint32_t pid);
// None: no file, or a file that held no pid (it has then been deleted).
Result<std::optional<std::uint32_t>> read_runtime_pid(App& app);
Status clear_runtime_pid(App& app);

// Signal-0 probe: alive when it succeeds or fails with EPERM; an exited, not yet
// reaped process (zombie) counts as gone. Pids below 2 or beyond pid_t are never alive.
bool pid_alive(std::uint32_t pid);

// The process runs one of this installation's engine executables (the data-folder
// copy of any resource version, or the root-owned copy) and belongs to our user.
// Only such a process is ever signalled.
bool is_own_engine_process(App& app, std::uint32_t pid);

// True when the pid is gone within the time-out (probes every poll_ms).
Task<bool> wait_for_pid_exit(std::uint32_t pid, std::uint64_t timeout_ms);

// SIGTERM, wait, SIGKILL, wait for the engine named by the pid file.
Task<Status> stop_runtime_only(App& app);

class LinuxRuntime final : public PrivilegedRuntime {
public:
    bool is_running(App& app) override;
    Task<Status> stop(App& app) override { return stop_runtime_only(app); }
};

// Start-up: ends the engine left behind by an earlier run (named by the pid file)
// and deletes the pid file. Blocks the calling thread for its waits; never fails.
void kill_stale_singbox_processes(App& app);

}  // namespace ravu2::platform::linux
