// The engine child: spawn with the configuration on standard input, output
// loggers, readiness, the exit monitor and the graceful and hard stops.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "platform/system_proxy_guard.hpp"

#include "core/text.hpp"
#include "vpn_process/timings.hpp"
#include "control_api/control_api.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "runtime/selectors.hpp"
#include "runtime/traffic.hpp"
#include "runtime/vpn_status.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::vpn_process {

namespace {

// Follows symbolic links, so a link to an executable regular file passes. Any one of the three
// execute bits is enough: mode 0755 passes, 0644 does not. The file type is tested too because
// directories normally carry execute bits.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Owns both arguments: the text is a copy because the thread running this is detached and may
// outlive its starter, and the descriptor is closed on every way out. That close gives the engine
// the end of its input.
void write_all_and_close(int fd, std::string text) {
    std::size_t off = 0;
    while (off < text.size()) {
        // A pipe may take only part of the text. If 65536 of 100000 bytes go through, the next
        // write starts at offset 65536 with 34464 left.
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the engine closed its input: nothing more to do
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Kills and reaps a child that will not be recorded, and forgets its pid file.
Task<void> discard_child(App& app, std::shared_ptr<EngineChild> child) {
    (void)child->kill();
    // The frame owns the child across the wait; the blocking call borrows it
    // (see run_blocking on closures that own memory).
    EngineChild* reaped = child.get();
    // The kill has to come first, or this wait would last as long as the engine chose to run. It
    // goes through the blocking pool so that the coroutine's executor is not held up.
    co_await app.blocking([reaped] { (void)reaped->wait(); });
    child->release();
    (void)platform::linux::clear_runtime_pid(app);
}

}  // namespace

namespace {

// Reads chunks of up to 8192 bytes and logs complete lines, carrying an unfinished tail over to
// the next read. The chunks "INFO a\nWA" and "RN b\n" give the lines "INFO a" and "WARN b". The
// coroutine owns the pipe end and finishes when the pipe ends or fails.
Task<void> stream_logger(asio::posix::stream_descriptor pipe, std::uint32_t pid, std::string label) {
    std::string pending;
    char buf[8192];
    bool ok = true;
    // False means only that the line is not valid UTF-8; a blank line logs nothing and still
    // returns true. Checking whole lines, not chunks, keeps a character split between two reads
    // from being rejected.
    auto emit = [&](std::string_view line) {
        if (!is_valid_utf8(line)) return false;
        if (auto l = engine_log_line(line)) {
            spdlog::log(engine_line_level(*l, label), "[sing-box][pid={}][{}] {}", pid, label, *l);
        }
        return true;
    };
    for (;;) {
        std::error_code ec;  // the end of the pipe, or its error
        const std::size_t n =
            co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // After a line that is not text nothing more is logged, but the pipe is
        // still drained: the engine keeps a read end of it, so a pipe nobody
        // reads would fill up and stall its writes.
        if (!ok) continue;
        pending.append(buf, n);
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            // The view points into `pending`, so the buffer must not change while its lines are
            // being emitted. The consumed part is erased once, after the inner loop.
            if (!emit(std::string_view(pending).substr(start, nl - start))) {
                ok = false;
                break;
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // The last line may end with the pipe and not with a newline. After a rejected line the
    // leftover is not logged.
    if (ok && !pending.empty()) emit(pending);
}

}  // namespace

// Takes over `fd`, which the stream descriptor closes when the logger finishes. The label appears
// in the log prefix and also sets the level of lines without a level word: warn for "stderr", info
// otherwise.
void spawn_stream_logger(App& app, int fd, std::uint32_t pid, std::string label) {
    app.executor().spawn(stream_logger(asio::posix::stream_descriptor(app.executor().io(), fd), pid, std::move(label)));
}

// True once the exit status has been collected, false when the timeout passes first. The first
// poll spares a pool thread for an engine that is already gone; a poll that fails does not count
// as an exit and falls through to the timed wait.
Task<bool> wait_for_child_exit(App& app, std::shared_ptr<EngineChild> child, std::chrono::milliseconds timeout) {
    if (auto polled = child->try_wait(); polled && polled->has_value()) co_return true;
    // A waiter on the blocking pool wakes at the exit itself.
    auto wait = [child, timeout] { return child->wait_exit_for(timeout); };
    co_return co_await app.blocking(std::move(wait));
}

// Sends the signal without waiting for its effect, so the caller still has to wait for the exit
// and collect the status.
void force_kill_local_child(EngineChild& child) {
    const auto pid = child.pid();
    // A pid of 0 given to kill() would signal the client's own process group.
    if (pid != 0) {
        spdlog::info("[vpn] event=app.exit.force-kill pid={}", pid);
        // Only while the process has not been reaped: afterwards the pid may be reused.
        if (!child.reaped()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    (void)child.kill();
}

// Asks with SIGTERM, waits up to `graceful_stop`, then sends SIGKILL and waits up to `kill_wait`.
// Failures are only logged, so a return does not prove that the engine is gone. Pipes and pid file
// are left to the caller; the start paths follow up with discard_child.
Task<void> stop_local_child(App& app, std::shared_ptr<EngineChild> child, std::string trigger) {
    const auto pid = child->pid();
    if (auto polled = child->try_wait(); polled && polled->has_value()) co_return;
    // Asks about reaping right before the signal, because once the status is collected the number
    // may belong to another process.
    if (!child->reaped() && ::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
        spdlog::warn("[vpn] Failed to request sing-box graceful stop pid={} trigger={}: {}", pid, trigger,
                     os_error_text(errno));
    const auto& t = timings();
    if (!co_await wait_for_child_exit(app, child, t.graceful_stop)) {
        spdlog::warn("[vpn] sing-box did not stop gracefully within {}ms pid={} trigger={}; force killing",
                     t.graceful_stop.count(), pid, trigger);
        force_kill_local_child(*child);
    }
    // Runs after a graceful stop too; there the poll inside finds the collected status and returns
    // at once.
    if (!co_await wait_for_child_exit(app, child, t.kill_wait))
        spdlog::warn("[vpn] Failed to fully terminate sing-box process pid={} trigger={}", pid, trigger);
}

namespace {

// Spawns the engine reading its configuration from standard input and names
// it in the pid file from its first moment on, so a crash of the client
// during the start still leaves it findable.
Task<Result<std::shared_ptr<EngineChild>>> spawn_named_engine(App& app, const std::filesystem::path& binary_path) {
    // Tested ahead of the spawn so that a missing or non-executable file gets its own error code
    // instead of the general start failure.
    if (!is_executable_file(binary_path))
        co_return std::unexpected(app_error("SINGBOX_BINARY_NOT_EXECUTABLE", "sing-box binary is not executable",
                                            json{{"binaryPath", path_to_string(binary_path)}}));
    // The configuration is not among the arguments: the engine gets it through the input pipe,
    // which connect_engine_pipes fills and closes.
    auto spawned = spawn_engine_child(binary_path, {"run", "-c", "stdin"});
    if (!spawned)
        co_return std::unexpected(app_error("VPN_START_FAILED", "Failed to start sing-box process",
                                            json{{"binaryPath", path_to_string(binary_path)}, {"reason", spawned.error()}}));
    auto child = *spawned;
    // An engine that cannot be entered in the pid file is not kept, since a later run could not
    // find it after a crash.
    if (auto w = platform::linux::remember_runtime_pid(app, child->pid()); !w) {
        co_await discard_child(app, child);
        co_return std::unexpected(w.error());
    }
    co_return child;
}

// Hands the configuration to the engine's input on a thread of its own and
// logs its output; a thread that cannot start discards the engine.
Task<Status> connect_engine_pipes(App& app, std::shared_ptr<EngineChild> child, const std::filesystem::path& binary_path,
                                  const std::string& config_text) {
    // From here the descriptor belongs to this function and then to the writer thread; the handle
    // no longer holds it, so release() cannot close it during the write.
    const int in_fd = child->take_stdin();
    bool threads_ok = true;
    try {
        // A write to a full pipe blocks until the engine reads, hence the separate thread.
        // std::thread copies `config_text`, so the detached writer does not depend on the caller's
        // string.
        std::thread(write_all_and_close, in_fd, config_text).detach();
    } catch (const std::system_error& e) {
        ::close(in_fd);
        // Only noted here, because co_await is not allowed inside a catch handler; the engine is
        // discarded further down.
        threads_ok = false;
    }
    // The loggers start even when the writer thread did not: each takes ownership of its pipe end
    // and finishes by itself when the killed engine's output closes.
    spawn_stream_logger(app, child->take_stdout(), child->pid(), "stdout");
    spawn_stream_logger(app, child->take_stderr(), child->pid(), "stderr");
    if (threads_ok) co_return Status{};
    co_await discard_child(app, child);
    co_return std::unexpected(app_error("VPN_START_FAILED", "Failed to start sing-box process",
                                        json{{"binaryPath", path_to_string(binary_path)},
                                             {"reason", "could not start the engine's pipe threads"}}));
}

// A moment after the spawn the engine still runs (a configuration it refuses
// ends it at once).
Task<Status> check_engine_survives_start(App& app, std::shared_ptr<EngineChild> child) {
    co_await sleep_for(timings().exit_check);
    // Three outcomes: a failed poll discards the engine, no status means it is still running, and
    // a status means it has ended.
    auto polled = child->try_wait();
    if (!polled) {
        co_await discard_child(app, child);
        co_return std::unexpected(app_error("VPN_START_FAILED", "Failed to inspect sing-box process after start",
                                            json{{"reason", polled.error()}}));
    }
    if (!polled->has_value()) co_return Status{};
    auto code = (*polled)->code();
    // The poll has already collected the exit status, so there is nothing to kill or wait for;
    // only the pipe ends and the pid file remain.
    child->release();
    (void)platform::linux::clear_runtime_pid(app);
    // Exit code 0 is a failure here as well, because the engine is meant to keep running. The
    // status is the exit code, or null when a signal ended the process.
    co_return std::unexpected(app_error("VPN_START_FAILED", "sing-box exited immediately after start",
                                        json{{"status", code ? json(*code) : json(nullptr)}}));
}

// Waits for the control API; the wait ends early when the engine dies meanwhile.
Task<Status> wait_until_engine_answers(App& app, const ClientRef& client, std::shared_ptr<EngineChild> child) {
    // Asked during the wait for the control API: no value means carry on, an error ends the wait.
    // A failed poll is treated like an exit, with a null status.
    control_api::EngineLiveness liveness = [child]() -> std::optional<AppError> {
        auto polled = child->try_wait();
        if (polled && !polled->has_value()) return std::nullopt;
        json status = nullptr;
        if (polled)
            if (auto code = (*polled)->code()) status = *code;
        return app_error("VPN_START_FAILED", "sing-box exited before its control API became ready",
                         json{{"status", status}});
    };
    auto ready = co_await control_api::wait_for_control_api_ready(app, *client, liveness);
    if (ready) co_return Status{};
    // The engine may still be running after a timeout, so it gets the graceful stop first.
    // discard_child then makes sure that it is reaped, closes what the handle still holds and
    // clears the pid file.
    co_await stop_local_child(app, child, "start-failed");
    co_await discard_child(app, child);
    co_return std::unexpected(ready.error());
}

// Makes `child` the client's engine; an older one still recorded is killed.
Task<Status> record_engine_child(App& app, std::shared_ptr<EngineChild> child) {
    std::shared_ptr<EngineChild> older;
    // Only the swap happens under the lock. The older engine is carried out in `older`, so that
    // killing and waiting for it do not keep other users of the slot waiting. False means the slot
    // could not be reached and `child` was not stored.
    bool recorded = app.state().engine_child.with([&](std::shared_ptr<EngineChild>& slot) { older = std::exchange(slot, child); });
    if (!recorded) {
        co_await stop_local_child(app, child, "start-failed");
        co_await discard_child(app, child);
        co_return std::unexpected(bridge_state_lock_error("vpnProcess"));
    }
    if (older) {
        (void)older->kill();
        // The pid file stays untouched here, because it was last written for the new engine.
        EngineChild* reaped = older.get();
        co_await app.blocking([reaped] { (void)reaped->wait(); });
        older->release();
    }
    co_return Status{};
}

}  // namespace

// Runs the start in a fixed order: spawn, pipes, early exit check, control API, record, monitor.
// Each step that fails disposes of the engine itself, so this function only passes the error on.
// With `announce_connected` false it does not set the Connected status.
Task<Result<std::uint32_t>> start_local_runtime(App& app, ClientRef client, const std::string& profile,
                                                const std::filesystem::path& binary_path,
                                                const std::filesystem::path& config_path,
                                                const std::string& config_text, bool announce_connected) {
    auto& st = app.state();
    auto spawned = co_await spawn_named_engine(app, binary_path);
    if (!spawned) co_return std::unexpected(spawned.error());
    const auto child = *spawned;
    const auto pid = child->pid();
    if (auto r = co_await connect_engine_pipes(app, child, binary_path, config_text); !r) co_return std::unexpected(r.error());
    if (auto r = co_await check_engine_survives_start(app, child); !r) co_return std::unexpected(r.error());
    if (auto r = co_await wait_until_engine_answers(app, client, child); !r) co_return std::unexpected(r.error());

    controller(app).engine_up();
    // Drops a stop request left over from an earlier engine; otherwise the monitor would take an
    // unexpected exit of this one for a requested stop.
    st.user_stop_requested = false;
    if (announce_connected) controller(app).set_vpn_status_with_connected_at_ms(VpnStatus::Connected);
    if (auto r = co_await record_engine_child(app, child); !r) co_return std::unexpected(r.error());
    controller(app).engine_process_started();

    spdlog::info("[sing-box] Process started pid={} profile={} binary={} config={}", pid, profile,
                 path_to_string(binary_path), path_to_string(config_path));
    // Must come after the engine is recorded: the monitor looks for this pid in the slot and ends
    // at once when it is not there.
    spawn_local_runtime_monitor(app, pid);
    co_return pid;
}

namespace {

// An absent number becomes JSON null, so the key stays present in the error data.
json optional_number(std::optional<int> v) { return v ? json(*v) : json(nullptr); }

// The status error of an engine that went away on its own; the exit status is kept as data.
AppError engine_exit_error(const WaitStatus& status) {
    // Exit code 1 gives "code=Some(1)" with exitCode 1 and signal null; an end by SIGKILL gives
    // "code=None" with exitCode null and signal 9.
    return app_error("SINGBOX_PROCESS_EXITED", "sing-box exited with code=" + status.code_text(),
                     json{{"exitCode", optional_number(status.code())}, {"signal", optional_number(status.signal())}});
}

// Watches one engine, known by its pid, until it exits or leaves the slot. On an exit it empties
// the slot, then updates the controller, the pid file, the active runtime and the system proxy,
// treating a requested stop differently from an unexpected end.
Task<void> local_runtime_monitor(App& app, std::uint32_t pid) {
        auto& st = app.state();
        // The engine's pidfd wakes the monitor at its exit; only where the
        // kernel gives none does the monitor look every tick.
        std::optional<asio::posix::stream_descriptor> exit_fd;
        const auto executor = co_await asio::this_coro::executor;
        st.engine_child.with([&](std::shared_ptr<EngineChild>& slot) {
            // The slot may already hold a different engine, whose descriptor would wake this
            // monitor for the wrong exit.
            if (!slot || slot->pid() != pid) return;
            const int fd = slot->duplicate_exit_fd();
            if (fd < 0) return;
            try {
                exit_fd.emplace(executor, fd);
            } catch (const std::system_error& e) {
                ::close(fd);  // the reactor refused it: the monitor ticks
                spdlog::debug("[sing-box] exit monitor for pid={} polls: {}", pid, e.what());
            }
        });
        for (;;) {
            if (!exit_fd) {
                co_await sleep_for(timings().monitor_tick);
            } else if (auto ec = co_await wait_readable(*exit_fd); ec && ec != asio::error::operation_aborted) {
                // An aborted wait keeps the descriptor; any other error drops it, and later rounds
                // use the timer. In both cases the engine is still polled below in this round.
                spdlog::debug("[sing-box] exit monitor for pid={} polls from now on: {}", pid, ec.message());
                exit_fd.reset();
            }
            enum class Seen { Gone, Running, Exited, PollFailed };
            // Gone is the starting value, so an empty slot or a different pid needs no assignment
            // of its own.
            Seen seen = Seen::Gone;
            WaitStatus status;
            std::string poll_error;
            // try_wait does not block, so it may run under the lock. The results are copied out,
            // and everything slower happens after the lock is released.
            bool locked = st.engine_child.with([&](std::shared_ptr<EngineChild>& slot) {
                if (!slot || slot->pid() != pid) return;
                auto polled = slot->try_wait();
                if (polled && !polled->has_value()) {
                    seen = Seen::Running;
                    return;
                }
                if (polled) {
                    seen = Seen::Exited;
                    status = **polled;
                } else {
                    seen = Seen::PollFailed;
                    poll_error = polled.error();
                }
                // The dead engine leaves the slot under the same lock that saw its exit, so no
                // other user of the slot finds it there afterwards.
                slot->release();
                slot.reset();
            });
            // Another engine was recorded or the slot was emptied elsewhere. The status, pid file
            // and proxy are left alone, as they may already belong to a newer engine.
            if (!locked || seen == Seen::Gone) {
                spdlog::debug("[sing-box] exit monitor for pid={} ended: no longer the running engine", pid);
                co_return;
            }
            if (seen == Seen::Running) continue;

            // Taken before clear_active_runtime below, because the runtime kind and the privileged
            // flag are still needed.
            auto record = active_runtime_snapshot(st);
            const std::string kind = record ? runtime_kind(*record) : "unknown";
            auto vpn = controller(app);
            vpn.engine_process_ended();
            vpn.engine_down();
            // Reads and clears the request in one step, so one stop request accounts for one exit
            // only.
            const bool expected = st.user_stop_requested.exchange(false);
            if (seen == Seen::PollFailed)
                spdlog::warn("[sing-box][process-exit] pid={} inspectError={} expectedStop={} runtimeKind={}", pid,
                             poll_error, expected, kind);
            else
                spdlog::info("[sing-box][process-exit] pid={} code={} expectedStop={} runtimeKind={}", pid,
                             status.code_text(), expected, kind);
            // The proxy is restored only for a recorded runtime that is not privileged; without a
            // record it is left as it is.
            const bool restore = record && !record->privileged;
            if (expected) {
                (void)platform::linux::clear_runtime_pid(app);
                clear_active_runtime(app);
                if (restore) {
                    if (auto r = platform::restore_system_proxy_from_guard(app); !r)
                        spdlog::warn("[vpn] Failed to clear system proxy guard after stop: {}", to_debug_string(r.error()));
                }
                // Set last on this path, after the runtime record is cleared and the proxy restore
                // has been tried.
                vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
            } else {
                // A failed poll and a non-zero status, which includes an end by signal, are shown
                // as errors. An exit with code 0 counts as a plain disconnect even though nobody
                // asked for it.
                if (seen == Seen::PollFailed)
                    vpn.set_vpn_error(app_error("SINGBOX_PROCESS_WAIT_FAILED", poll_error, json{{"reason", poll_error}}));
                else if (!status.success()) vpn.set_vpn_error(engine_exit_error(status));
                else vpn.set_vpn_status_with_connected_at_ms(VpnStatus::Disconnected);
                (void)platform::linux::clear_runtime_pid(app);
                clear_active_runtime(app);
                if (restore) {
                    if (auto r = platform::restore_system_proxy_from_guard(app); !r)
                        spdlog::warn("[vpn] Failed to clear system proxy guard after process exit: {}",
                                     to_debug_string(r.error()));
                }
            }
            co_return;
        }
}

// Passes no liveness check, so an engine that dies meanwhile does not cut the wait short through
// one. Failures are logged and leave the engine running.
Task<void> apply_selectors_after_start(App& app, ClientRef client) {
    if (auto ready = co_await control_api::wait_for_control_api_ready(app, *client, {}); !ready) {
        spdlog::warn("[sing-box] Control API did not become ready after process start: {}",
                     to_debug_string(ready.error()));
        co_return;
    }
    const auto& t = timings();
    auto moved = co_await runtime::move_selectors_standing_elsewhere(app, *client, "vpn:start",
                                                                      {t.selector_attempts, t.selector_retry});
    if (!moved) spdlog::warn("[sing-box] Failed to sync selectors after process start: Some({})", to_debug_string(moved.error()));
}

}  // namespace

// Returns at once; the coroutine keeps a reference to `app`, which therefore has to outlive it.
void spawn_local_runtime_monitor(App& app, std::uint32_t pid) { app.executor().spawn(local_runtime_monitor(app, pid)); }

// The client reference is moved into the coroutine, so it stays valid after the caller has
// returned.
void spawn_apply_selectors_after_start(App& app, ClientRef client) {
    app.executor().spawn(apply_selectors_after_start(app, std::move(client)));
}

}  // namespace ravu2::vpn_process
