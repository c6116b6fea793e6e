/*
 * Watches a running engine from a background coroutine that sleeps, probes and reports in turn. A
 * round checks the engine process, then the control API, then a request to the egress URL, and
 * hands the result to record_health_result. The latest result sits in a mutex-guarded slot and the
 * failure count in an atomic, both shared by the whole process. Starting a new observer advances
 * runtime_generation, which makes the previous one end at its next check.
 */
#include "health_observer/health_observer.hpp"
#include "core/diagnostic_timeline.hpp"

// GCC 12 pairs Asio's coroutine frame allocator with the wrong deallocator in this check.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <chrono>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/ids.hpp"

#include "control_api/control_api.hpp"
#include "network_env/network_env.hpp"
#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"

namespace ravu2::health_observer {

namespace {

// The value stays empty until the first result is recorded and after a reset; take the mutex for
// each access.
struct LastResult {
    std::mutex mutex;
    std::optional<HealthResult> value;
};

LastResult& last_result_slot() {
    static LastResult slot;
    return slot;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// An empty engine_lives passes, leaving only the generation and the user stop to end the observer.
bool observer_current(BridgeState& state, std::uint64_t generation, const EngineLives& engine_lives) {
    return state.runtime_generation.load() == generation && !state.user_stop_requested.load() &&
           (!engine_lives || engine_lives());
}

Task<void> observer_loop(App& app, std::shared_ptr<const HttpClient> client, EngineAlive engine_alive,
                         EngineLives engine_lives, std::uint64_t generation) {
    BridgeState& state = app.state();
    for (;;) {
        if (!observer_current(state, generation, engine_lives)) co_return;
        // Settings are read again each round, so switching debug changes the interval from the
        // next sleep on. Settings that cannot be loaded count as debug off.
        auto settings = runtime::load_control_settings(app);
        const bool debug = settings && settings->diagnostic_debug_enabled;
        const auto& timings = runtime::engine_control_timings();
        co_await sleep_for(debug ? timings.health_debug_interval : timings.health_interval);
        // The generation, the stop request or the engine may have changed during the sleep, so the
        // check is repeated before any probing.
        if (!observer_current(state, generation, engine_lives)) co_return;
        // Going back to the top is no busy loop, since each round sleeps before it reaches this
        // line.
        if (!state.vpn.runtime_connected()) continue;
        // A failed read and an absent runtime both end up as an empty record, reported under the
        // id "none".
        auto record = state.vpn.runtime().value_or(std::nullopt);
        const std::string runtime_id = record ? record->client_runtime_id : "none";
        network_env::schedule_network_env_change_check(app, runtime_id);
        auto result = co_await probe_health_three_layers(app, *client, engine_alive);
        record_health_result(result, runtime_id, debug);
    }
}

}  // namespace

std::atomic<std::uint64_t>& consecutive_failures() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

void spawn_health_observer(App& app, std::shared_ptr<const HttpClient> http_client, EngineAlive engine_alive,
                           EngineLives engine_lives) {
    // fetch_add returns the old value, so one is added to get the value this observer owns: with 4
    // stored, the new observer holds 5 and the one holding 4 stops matching.
    const std::uint64_t generation = app.state().runtime_generation.fetch_add(1) + 1;
    app.executor().spawn(
        observer_loop(app, std::move(http_client), std::move(engine_alive), std::move(engine_lives), generation));
}

// With the slot empty, the next result counts as the first one and is reported whatever it says.
void reset_health_observer_state() {
    consecutive_failures().store(0);
    auto& slot = last_result_slot();
    std::lock_guard lock(slot.mutex);
    slot.value.reset();
}

// Returns a copy made under the lock, so callers can keep it while a newer result is stored.
std::optional<HealthResult> last_health_result() {
    auto& slot = last_result_slot();
    std::lock_guard lock(slot.mutex);
    return slot.value;
}

// Runs the layers in order and times each one. The client is held by reference across the awaits,
// so the caller must keep it alive until the task completes; observer_loop does so through its
// shared pointer.
Task<HealthResult> probe_health_three_layers(App& app, const HttpClient& http_client, const EngineAlive& engine_alive) {
    HealthResult result;
    BridgeState& state = app.state();
    const auto& timings = runtime::engine_control_timings();

    auto started = std::chrono::steady_clock::now();
    auto record = state.vpn.runtime().value_or(std::nullopt);
    // engine_alive is asked only when a runtime record exists. A true result therefore also
    // guarantees the record that the egress step dereferences.
    result.process = record.has_value() && engine_alive();
    result.process_latency_ms = elapsed_ms(started);

    if (!result.process) {
        result.failure_stage = "process-dead";
        // With a dead process the other layers are not tried: they stay false with a latency of 0.
        co_return result;
    }

    started = std::chrono::steady_clock::now();
    {
        HttpRequest req;
        req.url = control_api::control_endpoint() + "/connections";
        const std::string& secret = control_api::control_api_secret();
        if (!secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret);
        req.timeout = timings.health_control_timeout;
        std::function<std::expected<HttpResponse, HttpError>()> work = [&http_client, req] { return http_client.send(req); };
        auto op = app.blocking(std::move(work));
        auto r = co_await std::move(op);
        // A transport error and a status outside 200 to 299 both give false, and the egress check
        // still runs. failure_stage is not touched here, so a control API failure shows only in
        // control_api.
        result.control_api = r && r->status >= 200 && r->status <= 299;
    }
    result.control_api_latency_ms = elapsed_ms(started);

    started = std::chrono::steady_clock::now();
    {
        HttpRequest req;
        req.url = runtime::engine_control_endpoints().health_egress_url;
        req.timeout = timings.health_egress_timeout;
        if (!record->privileged) req.proxy = "http://127.0.0.1:" + std::to_string(record->mixed_port);
        std::function<std::expected<HttpResponse, HttpError>()> work = [&http_client, req] { return http_client.send(req); };
        auto op = app.blocking(std::move(work));
        auto r = co_await std::move(op);
        if (r) {
            // Any answer means the request got through, so only its status decides: 204 gives
            // "none", 503 gives "http-status".
            result.proxy_egress = r->status >= 200 && r->status <= 299;
            result.failure_stage = result.proxy_egress ? "none" : "http-status";
        } else {
            result.proxy_egress = false;
            switch (r.error().kind) {
                case HttpErrorKind::Timeout: result.failure_stage = "timeout"; break;
                case HttpErrorKind::Connect: result.failure_stage = "connect"; break;
                default: result.failure_stage = "request-error"; break;
            }
        }
    }
    result.proxy_egress_latency_ms = elapsed_ms(started);
    co_return result;
}

void record_health_result(const HealthResult& result, const std::string& client_runtime_id, bool debug) {
    const bool healthy = result.process && result.control_api && result.proxy_egress;
    const std::string operation_id = uuid_v4();
    // Must be read before the slot is overwritten below, or the result would be compared with
    // itself.
    auto previous = last_health_result();
    // Latencies are left out of the comparison, since they vary from round to round and would make
    // nearly every result look changed.
    const bool changed = !previous || previous->process != result.process || previous->control_api != result.control_api ||
                         previous->proxy_egress != result.proxy_egress || previous->failure_stage != result.failure_stage;
    std::uint64_t consecutive = 0;
    if (healthy) consecutive_failures().store(0);
    else consecutive = consecutive_failures().fetch_add(1) + 1;
    {
        auto& slot = last_result_slot();
        std::lock_guard lock(slot.mutex);
        slot.value = result;
    }
    // Keeps a long outage from flooding the log. Five equal failures after a healthy result are
    // reported at 1, 3 and 5, while 2, 4 and everything from 6 on stay quiet until something
    // changes. Debug reports every result.
    if (!(consecutive == 1 || consecutive == 3 || consecutive == 5 || !previous || changed || debug)) return;
    // The timeline entry carries no latencies; the log line below has them, and the shared
    // operationId links the two.
    diagnostic_timeline::record("health.result", json{{"clientRuntimeId", client_runtime_id},
                                                                {"operationId", operation_id},
                                                                {"process", result.process},
                                                                {"controlApi", result.control_api},
                                                                {"proxyEgress", result.proxy_egress},
                                                                {"failureStage", result.failure_stage},
                                                                {"consecutiveFailures", consecutive}});
    auto level = healthy ? spdlog::level::info : spdlog::level::warn;
    spdlog::log(level,
                "event=health.result clientRuntimeId={} operationId={} process={} controlApi={} proxyEgress={} "
                "processLatencyMs={} controlApiLatencyMs={} proxyEgressLatencyMs={} failureStage={} consecutiveFailures={}",
                client_runtime_id, operation_id, result.process, result.control_api, result.proxy_egress,
                result.process_latency_ms, result.control_api_latency_ms, result.proxy_egress_latency_ms,
                result.failure_stage, consecutive);
}

}  // namespace ravu2::health_observer
