/*
 * Detects that the machine slept or that its wall clock jumped forward, and restarts a connected
 * VPN afterwards. The watcher loop waits in ResumeSignals, takes a new clock reading on each wake,
 * reduces it and the previous one to two gaps and tests them against a limit. A gap over the limit
 * is logged, schedules a network check and, if the VPN is connected, spawns the reconnect task.
 * The flag auto_reconnect_in_progress ties the two together: the watcher sets it before the spawn,
 * the reconnect task clears it when it ends.
 */
#include "application/power_resume.hpp"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/diagnostic_timeline.hpp"
#include "lan/lan.hpp"
#include "network_env/network_env.hpp"
#include "store/settings_store.hpp"
#include "vpn_process/timings.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2 {

namespace {

// A missing, empty or non-numeric file counts as no shift, so the clocks then read as the real
// ones.
std::chrono::milliseconds clock_offset(const std::string& file) {
    std::ifstream in(file);
    long long ms = 0;
    if (in >> ms) return std::chrono::milliseconds(ms);
    return std::chrono::milliseconds(0);
}

std::chrono::nanoseconds clock_now(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

ClockReading read_clocks() {
    return {clock_now(CLOCK_MONOTONIC), clock_now(CLOCK_BOOTTIME), std::chrono::system_clock::now()};
}

VpnStatus current_status(App& app) { return app.state().vpn.status_or_disconnected(); }

// A wall-clock timer set to the end of time, which the kernel cancels (the
// descriptor turns readable) whenever the wall clock is set and when the
// machine resumes from sleep.
bool arm_clock_change_timer(int fd) {
    itimerspec never{};
    never.it_value.tv_sec = std::numeric_limits<time_t>::max();
    // Cancel-on-set works only for an absolute timer on CLOCK_REALTIME, so this flag pair and the
    // clock given to timerfd_create belong together.
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &never, nullptr) == 0;
}

// What wakes the watcher, gathered in one descriptor: the clock-change timer
// and, in test runs, a watch on the test clock file's folder.
class ResumeSignals {
public:
    ResumeSignals(const asio::any_io_executor& executor, const std::optional<std::string>& offset_file)
        : poller_(executor) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return;
        std::error_code refused;
        // From here poller_ owns the epoll descriptor and closes it; only when the assignment is
        // refused must it be closed by hand.
        poller_.assign(ep, refused);
        if (refused) {
            ::close(ep);
            return;
        }
        timer_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        // A timer that cannot be armed or added is closed and becomes -1, so available() counts
        // only descriptors that can really wake the wait.
        if (timer_fd_ >= 0 && !(arm_clock_change_timer(timer_fd_) && add(timer_fd_))) close_fd(timer_fd_);
        if (offset_file) {
            const auto folder = std::filesystem::path(*offset_file).parent_path();
            watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // The folder is watched, not the file, so a file created later or renamed into place
            // is noticed too. A bare file name has an empty parent path, hence ".".
            if (watch_fd_ >= 0 && (::inotify_add_watch(watch_fd_, folder.empty() ? "." : folder.c_str(),
                                                       IN_CLOSE_WRITE | IN_MOVED_TO) < 0 ||
                                   !add(watch_fd_)))
                close_fd(watch_fd_);
        }
    }
    ~ResumeSignals() {
        close_fd(timer_fd_);
        close_fd(watch_fd_);
    }
    ResumeSignals(const ResumeSignals&) = delete;
    ResumeSignals& operator=(const ResumeSignals&) = delete;

    // False where the system offers none of them, or the wait on them failed
    // (the watcher then ticks).
    bool available() const { return timer_fd_ >= 0 || watch_fd_ >= 0; }

    Task<void> wait() {
        // operation_aborted is no failure here: wait_readable answers it when the descriptor was
        // already readable. Any other error closes both descriptors, which makes available() false
        // and moves the watcher to its periodic tick for good.
        if (auto ec = co_await wait_readable(poller_); ec && ec != asio::error::operation_aborted) {
            spdlog::warn("[app] Waiting for clock changes failed ({}); checking every {} ms instead", ec.message(),
                         vpn_process::timings().resume_tick.count());
            close_fd(timer_fd_);
            close_fd(watch_fd_);
            co_return;
        }
        // Take what woke the wait, so the descriptors are quiet again.
        if (timer_fd_ >= 0) {
            std::uint64_t expirations = 0;
            // After a clock change the read fails with ECANCELED instead of giving an expiry
            // count; the timer is then armed again for the next change.
            if (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno == ECANCELED)
                (void)arm_clock_change_timer(timer_fd_);
        }
        if (watch_fd_ >= 0) {
            alignas(inotify_event) char events[4096];
            // The events themselves are not looked at, since the clock comparison decides what
            // counts. The descriptor is non-blocking, so the read fails once the queue is empty
            // and ends the loop.
            while (::read(watch_fd_, events, sizeof events) > 0) {
            }
        }
    }

private:
    bool add(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        return ::epoll_ctl(poller_.native_handle(), EPOLL_CTL_ADD, fd, &ev) == 0;
    }
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    asio::posix::stream_descriptor poller_;
    int timer_fd_ = -1;
    int watch_fd_ = -1;
};

}  // namespace

ResumeClock clock_from_env() {
    auto file = vpn_process::test_overrides_allowed() ? env_non_empty("RAVU2_TEST_CLOCK_FILE") : std::nullopt;
    if (!file) return {read_clocks, std::nullopt};
    // The monotonic clock stays unshifted, so raising the number in the file from 0 to 60000 looks
    // like a sleep of 60 seconds: both gaps grow by 60000 ms. The lambda keeps its own copy of the
    // path.
    return {[f = *file] {
                auto r = read_clocks();
                const auto offset = clock_offset(f);
                r.boot += offset;
                r.wall += offset;
                return r;
            },
            file};
}

// Example: monotonic advances 2 s while boot and wall advance 62 s, giving 60000 and 60000. With
// no sleep and the wall clock set back ten minutes, the result is 0 and -600000. The sleep gap is
// clamped at 0 before the cast, as a negative value would turn into a huge unsigned one.
ResumeGaps resume_gaps(const ClockReading& before, const ClockReading& after) {
    using namespace std::chrono;
    const auto running = after.monotonic - before.monotonic;
    const auto slept = duration_cast<milliseconds>((after.boot - before.boot) - running).count();
    const auto wall_jump = duration_cast<milliseconds>((after.wall - before.wall) - running).count();
    return {static_cast<std::uint64_t>(std::max<long long>(0, slept)), static_cast<std::int64_t>(wall_jump)};
}

bool is_resume_gap(std::uint64_t monotonic_gap_ms, std::int64_t wall_gap_ms, std::uint64_t limit_ms) {
    // Both tests are strict: a gap equal to the limit is no resume. The limit is cast to signed
    // because an unsigned comparison would make a clock set backwards look like a huge forward
    // jump.
    return monotonic_gap_ms > limit_ms || wall_gap_ms > static_cast<std::int64_t>(limit_ms);
}

Task<void> power_resume_watcher(App& app, std::shared_ptr<const HttpClient> client, ResumeClock clock) {
    const auto& t = vpn_process::timings();
    ResumeSignals signals(co_await asio::this_coro::executor, clock.offset_file);
    // The first reading follows the signal setup, so a clock change after it finds the descriptors
    // already registered.
    auto prev = clock.read();
    for (;;) {
        if (signals.available()) co_await signals.wait();
        else co_await sleep_for(t.resume_tick);
        const auto now = clock.read();
        const auto [mono_gap, wall_gap] = resume_gaps(prev, now);
        // The reading is replaced even when the gap is too small, so small gaps from separate
        // wakes never add up to a resume.
        prev = now;
        if (!is_resume_gap(mono_gap, wall_gap, static_cast<std::uint64_t>(t.resume_gap.count()))) continue;

        const VpnStatus status = current_status(app);
        const std::string status_text(vpn_status_text(status));
        auto record = vpn_process::active_runtime_snapshot(app.state());
        const std::string runtime_id = record ? record->client_runtime_id : "none";
        spdlog::info("event=power.resume clientRuntimeId={} elapsedSec={} instantDeltaMs={} wallDeltaMs={} vpnStatus={}",
                     runtime_id, wall_gap / 1000, mono_gap, wall_gap, status_text);
        diagnostic_timeline::record(
            "power.resume", json{{"clientRuntimeId", runtime_id},
                                 {"elapsedSeconds", wall_gap / 1000},
                                 {"instantDeltaMs", mono_gap},
                                 {"wallDeltaMs", wall_gap},
                                 {"vpnStatus", status_text}});
        network_env::schedule_network_env_change_check(app, runtime_id);
        bool expected = false;
        // The status is tested first, so the flag is taken only when a reconnect task follows to
        // clear it. The atomic exchange lets one reconnect run at a time.
        if (status == VpnStatus::Connected && app.state().auto_reconnect_in_progress.compare_exchange_strong(expected, true)) {
            spdlog::info("[VPN] System resume detected while connected; starting automatic reconnect");
            app.executor().spawn(resume_auto_reconnect(app, client));
        }
    }
}

Task<void> resume_auto_reconnect(App& app, std::shared_ptr<const HttpClient> client) {
    using vpn_process::VpnRuntimeOperation;
    auto& st = app.state();
    const auto& t = vpn_process::timings();
    // Clears the flag on every way out, including an exception; a flag left set would block all
    // later automatic reconnects.
    struct ClearFlag {
        BridgeState& st;
        ~ClearFlag() { st.auto_reconnect_in_progress = false; }
    } clear{st};
    // Taken before the stop, so an epoch change during the stop or any later wait is seen by the
    // check in the loop.
    const auto epoch = st.vpn.operation_epoch();
    if (auto stopped = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Stop());
        !stopped) {
        spdlog::error("[VPN] Failed to stop runtime during sleep reconnect: {}", to_debug_string(stopped.error()));
        co_return;
    }
    // The wait comes before each attempt, the first included. A network that is not ready uses up
    // an attempt too: with a limit of 3 and two such rounds, one start remains.
    for (std::uint32_t attempt = 1; attempt <= t.reconnect_attempts; ++attempt) {
        co_await sleep_for(t.reconnect_wait);
        if (st.vpn.operation_epoch() != epoch) {
            spdlog::info("[VPN] Reconnect aborted: user initiated a manual operation during sleep wait.");
            co_return;
        }
        if (current_status(app) == VpnStatus::Connected) {
            spdlog::info("[VPN] VPN has already reconnected successfully.");
            co_return;
        }
        if (!co_await lan::is_physical_network_ready(app)) {
            spdlog::warn("[VPN] Physical network not ready on attempt {}, skipping start_vpn_runtime.", attempt);
            continue;
        }
        // Read anew on each attempt, so a node selected meanwhile is used; without a stored node
        // the profile is "default".
        std::string profile = "default";
        if (auto sel = store::load_selection(app); sel && sel->node_id) profile = *sel->node_id;
        spdlog::info("[VPN] Attempt {} to restart VPN runtime with profile: {}", attempt, profile);
        auto started = co_await vpn_process::run_vpn_runtime_operation(app, client, VpnRuntimeOperation::Start(profile));
        if (started) {
            spdlog::info("[VPN] Reconnected successfully on attempt {}", attempt);
            co_return;
        }
        spdlog::warn("[VPN] Reconnect attempt {} failed: {}", attempt, to_debug_string(started.error()));
    }
}

}  // namespace ravu2
