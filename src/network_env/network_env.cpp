/*
 * Takes samples of the network environment, compares each with the one before and reports a change
 * to the log and the diagnostic timeline, limited to one report per change window. Scheduling
 * claims a process-wide in-flight flag and starts a coroutine, which runs the blocking check on
 * the pool and waits for it under a watchdog. A change found inside the window is remembered as
 * pending and reported by a later sample once the window has passed. The previous sample, the
 * pending mark, the time of the last report and the in-flight flag live in one shared state
 * object, so all callers share the same limit.
 */
#include "network_env/network_env.hpp"
#include "core/diagnostic_timeline.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include <spdlog/spdlog.h>

#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"

namespace ravu2::network_env {

namespace {

// The mutex guards last only; the other members are atomics because they are also touched without
// the lock. sampling_in_flight is claimed by the scheduler and released by the sampling task or
// its overrun handler.
struct DetectorState {
    std::mutex mutex;
    std::optional<DetailedNetworkEnvSnapshot> last;
    std::atomic<std::uint64_t> last_change_log_ms{0};
    std::atomic<bool> pending_change{false};
    std::atomic<bool> sampling_in_flight{false};
};

// A function-local static is created on first use, and C++ makes that initialisation thread-safe.
DetectorState& detector() {
    static DetectorState s;
    return s;
}

// Leaves out captured_at_ms, which would make nearly every pair of samples differ. The lists are
// compared in order, so the same interfaces or DNS servers in another order count as a change.
bool same_environment(const DetailedNetworkEnvSnapshot& a, const DetailedNetworkEnvSnapshot& b) {
    return a.default_gateway == b.default_gateway && a.dns_servers == b.dns_servers &&
           a.wintun_present == b.wintun_present && a.system_proxy_enabled == b.system_proxy_enabled &&
           a.system_proxy_server == b.system_proxy_server && a.ipv6_enabled == b.ipv6_enabled &&
           a.vpn_service_state == b.vpn_service_state && a.interfaces == b.interfaces;
}

// An empty list gives "[]" and two entries give ["a", "b"]. Quotes inside an entry are not
// escaped, so this is text for the log line, not JSON.
std::string dns_list_text(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + list[i] + "\"";
    }
    return out + "]";
}

std::string option_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// The timer pointer is taken by value so that the coroutine frame keeps the timer alive for as
// long as it is suspended.
Task<void> wait_on(std::shared_ptr<asio::steady_timer> timer) {
    std::error_code ignored;  // cancelled by the job's end, or expired by the watchdog
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Expects sampling_in_flight to be claimed already by the scheduler. On a normal end it clears the
// flag itself; on a watchdog overrun it passes that duty to a second pool job.
Task<void> sampling_task(App& app, std::string client_runtime_id, InterfaceSampler sampler) {
    auto& d = detector();
    // Shared ownership lets the pool keep the job alive after this coroutine has returned on an
    // overrun. The ID and the sampler are moved or copied into the job for the same reason.
    auto job = std::make_shared<std::packaged_task<void()>>(
        [id = client_runtime_id, sampler = std::move(sampler)] { (void)check_and_log_network_env_change_blocking(id, sampler); });
    // A shared future, because both this coroutine and the overrun handler need to wait on the
    // same result.
    auto done = job->get_future().share();
    const auto watchdog = runtime::engine_control_timings().network_sampling_watchdog;
    // The wait ends at the job's end or at the watchdog's deadline, whichever
    // comes first. Both touch the timer on one strand, so the end of a job that
    // finishes before the wait has begun is not missed: the timer has expired.
    auto strand = asio::make_strand(app.executor().io());
    auto wake = std::make_shared<asio::steady_timer>(strand, watchdog);
    asio::post(app.executor().blocking_pool(), [job, wake, strand] {
        (*job)();
        // Reached even when the sampling throws: packaged_task stores the exception in the future
        // instead of letting it escape, so the waiter is still woken.
        asio::post(strand, [wake] { wake->expires_at(asio::steady_timer::time_point::min()); });
    });
    // Runs the wait on the strand, because the timer must not be touched by two threads at once
    // and the job's end changes it from there.
    co_await asio::co_spawn(strand, wait_on(wake), asio::use_awaitable);
    // The timer firing does not tell which side ended the wait. A zero-length wait on the future
    // does: ready means the job finished, anything else means the watchdog expired first.
    if (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        spdlog::warn("[diagnostic] Network environment sampling exceeded {}ms; waiting for the outstanding task "
                     "before retrying",
                     watchdog.count());
        // The job is not cancelled; the flag clears only once it has ended.
        asio::post(app.executor().blocking_pool(), [done] {
            // Blocks a pool thread until the late job ends. Clearing the flag earlier would let a
            // second sampling start beside the one still running.
            done.wait();
            detector().sampling_in_flight.store(false);
        });
        co_return;
    }
    try {
        // Does not block, since the future is ready; it is called to rethrow an exception stored
        // by the job so that it can be logged.
        done.get();
    } catch (const std::exception& e) {
        spdlog::warn("[diagnostic] Network environment sampling task failed: {}", e.what());
    }
    d.sampling_in_flight.store(false);
}

}  // namespace

ordered_json to_json(const DetailedNetworkEnvSnapshot& s) {
    ordered_json interfaces = ordered_json::array();
    // Each interface becomes a two-element array of name and address, not an object, so readers
    // must rely on the position.
    for (const auto& [name, addr] : s.interfaces) interfaces.push_back(ordered_json::array({name, addr}));
    return ordered_json{{"captured_at_ms", s.captured_at_ms},
                        {"default_gateway", s.default_gateway ? ordered_json(*s.default_gateway) : ordered_json(nullptr)},
                        {"dns_servers", s.dns_servers},
                        {"wintun_present", s.wintun_present},
                        {"system_proxy_enabled", s.system_proxy_enabled},
                        {"system_proxy_server", s.system_proxy_server ? ordered_json(*s.system_proxy_server) : ordered_json(nullptr)},
                        {"ipv6_enabled", s.ipv6_enabled},
                        {"vpn_service_state", s.vpn_service_state},
                        {"interfaces", std::move(interfaces)}};
}

DetailedNetworkEnvSnapshot capture_detailed_network_env(const InterfaceSampler& sampler) {
    DetailedNetworkEnvSnapshot s;
    s.captured_at_ms = now_ms_u64();
    // When the sampler returns none, the list stays empty. The comparison then sees a change if
    // the previous sample had interfaces.
    if (auto pairs = sampler()) s.interfaces = std::move(*pairs);
    return s;
}

// With no previous sample the next check counts as changed, and with a last report time of 0 its
// elapsed time is the full clock value, so it is normally reported at once. The in-flight flag is
// left alone, because a running job still owns it.
void reset_network_env_snapshot() {
    auto& d = detector();
    d.pending_change.store(false);
    d.last_change_log_ms.store(0);
    std::lock_guard lock(d.mutex);
    d.last.reset();
}

void schedule_network_env_change_check(App& app, std::string client_runtime_id, InterfaceSampler sampler) {
    bool expected = false;
    // The exchange succeeds for one caller only. While a sampling runs, further requests are
    // dropped, not queued.
    if (!detector().sampling_in_flight.compare_exchange_strong(expected, true)) return;
    app.executor().spawn(sampling_task(app, std::move(client_runtime_id), std::move(sampler)));
}

DetailedNetworkEnvSnapshot check_and_log_network_env_change_blocking(const std::string& client_runtime_id,
                                                                    const InterfaceSampler& sampler) {
    auto& d = detector();
    // Sampling happens before the lock is taken, so a slow sampler does not hold up others that
    // need the mutex.
    DetailedNetworkEnvSnapshot sample = capture_detailed_network_env(sampler);
    const std::uint64_t now = now_ms_u64();
    const std::uint64_t last = d.last_change_log_ms.load();
    bool changed = false;
    bool pending = false;
    {
        std::lock_guard lock(d.mutex);
        // The very first sample counts as a change because there is nothing to compare it with.
        changed = !d.last || !same_environment(*d.last, sample);
        pending = d.pending_change.load();
        // Stored even when nothing is reported, so each sample is compared with its direct
        // predecessor, not with the last reported one. This is why a change held back by the
        // window needs the pending flag: the next sample would look unchanged.
        d.last = sample;
    }
    // Guards against the clock having moved back: with last 5000 and now 4000 the unsigned
    // subtraction would wrap to a huge number and look due, so 0 is used instead.
    const std::uint64_t elapsed = last > now ? 0 : now - last;
    const std::uint64_t window = runtime::engine_control_timings().network_change_window_ms;
    const bool due = elapsed >= window;
    // Suppose the window were 10000 and the last report at 20000. A change at 23000 has an elapsed
    // time of 3000 and is only marked pending; an unchanged sample at 31000 finds the mark, is due
    // and reports.
    if (changed && !due) {
        d.pending_change.store(true);
        return sample;
    }
    // A pending change is reported even if the environment has meanwhile gone back to its earlier
    // state. The values written are those of the current sample, not of the one that set the mark.
    if (!(changed || pending) || !due) return sample;

    d.pending_change.store(false);
    d.last_change_log_ms.store(now);
    spdlog::info("event=network.env.change clientRuntimeId={} defaultGateway={} dnsServers={} proxyEnabled={} "
                 "proxyServer={} wintunPresent={} serviceState={} interfacesCount={}",
                 client_runtime_id, option_text(sample.default_gateway), dns_list_text(sample.dns_servers),
                 sample.system_proxy_enabled, option_text(sample.system_proxy_server), sample.wintun_present,
                 sample.vpn_service_state, sample.interfaces.size());
    diagnostic_timeline::record(
        "network.environment.changed",
        json{{"clientRuntimeId", client_runtime_id},
             {"defaultGateway", sample.default_gateway ? json(*sample.default_gateway) : json(nullptr)},
             {"dnsServers", sample.dns_servers},
             {"proxyEnabled", sample.system_proxy_enabled},
             {"proxyServer", sample.system_proxy_server ? json(*sample.system_proxy_server) : json(nullptr)},
             {"wintunPresent", sample.wintun_present},
             {"ipv6Enabled", sample.ipv6_enabled},
             {"serviceState", sample.vpn_service_state},
             {"interfacesCount", sample.interfaces.size()}});
    return sample;
}

}  // namespace ravu2::network_env
