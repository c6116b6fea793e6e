/*
 * Turns a comma-separated list of key=value pairs into the set of lifecycle timings and hands out
 * one shared copy of it. The first call of timings() reads the environment, if the build allows
 * it, and parses the text over the defaults; later calls return the same object.
 */
#include "vpn_process/timings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/build_config.hpp"

namespace ravu2::vpn_process {

// With "exitCheck=50,foo=1,killWait=2s" only exit_check changes, to 50 ms: foo matches no key and
// "2s" is not a whole number. A key given twice keeps its last value.
RuntimeTimings parse_timings(std::string_view spec) {
    RuntimeTimings t;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto item = spec.substr(0, comma);
        // Without a further comma the rest becomes empty, which ends the loop.
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = item.substr(0, eq);
        auto val = item.substr(eq + 1);
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
        // The number must fill the whole value, so an empty value, a sign or a trailing unit drops
        // the item and keeps the default.
        if (ec != std::errc() || p != val.data() + val.size()) continue;
        const std::chrono::milliseconds ms(static_cast<long long>(n));
        if (key == "exitCheck") t.exit_check = ms;
        else if (key == "monitorTick") t.monitor_tick = ms;
        else if (key == "gracefulStop") t.graceful_stop = ms;
        else if (key == "killWait") t.kill_wait = ms;
        else if (key == "exitPoll") t.exit_poll = ms;
        else if (key == "selectorRetry") t.selector_retry = ms;
        else if (key == "selectorAttempts") t.selector_attempts = static_cast<std::uint32_t>(n);
        else if (key == "watchdogNormal") t.watchdog_normal = ms;
        else if (key == "watchdogFast") t.watchdog_fast = ms;
        else if (key == "watchdogProbe") t.watchdog_probe = ms;
        else if (key == "resumeTick") t.resume_tick = ms;
        else if (key == "resumeGap") t.resume_gap = ms;
        else if (key == "reconnectWait") t.reconnect_wait = ms;
        else if (key == "reconnectAttempts") t.reconnect_attempts = static_cast<std::uint32_t>(n);
        else if (key == "smokeExit") t.smoke_exit = ms;
        else if (key == "proxyVerifyWait") t.proxy_verify_wait = ms;
    }
    return t;
}

// The ravu2:: qualifier is needed: the bare name would find this function and call it without end.
bool test_overrides_allowed() { return ravu2::test_overrides_allowed(); }

const RuntimeTimings& timings() {
    // Initialised once, even with concurrent first callers; a later change of the variable has no
    // effect.
    static const RuntimeTimings t = [] {
        // Only builds that allow test overrides read the environment.
        const char* v = test_overrides_allowed() ? std::getenv("RAVU2_RUNTIME_TIMINGS") : nullptr;
        return parse_timings(v ? std::string_view(v) : std::string_view{});
    }();
    return t;
}

}  // namespace ravu2::vpn_process
