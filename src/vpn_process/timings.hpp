#pragma once
// Every duration and count the runtime lifecycle uses, in one place. The
// defaults are the product's values; tests shorten some of them through the
// RAVU2_RUNTIME_TIMINGS environment variable ("key=ms,key=ms"), read only by
// builds whose configuration allows test overrides.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace ravu2::vpn_process {

struct RuntimeTimings {
    std::chrono::milliseconds exit_check{300};        // engine must survive this long after spawn
    std::chrono::milliseconds monitor_tick{500};      // exit monitor period where no pidfd can be had
    std::chrono::milliseconds graceful_stop{12000};   // SIGTERM grace period
    std::chrono::milliseconds kill_wait{2000};        // wait after SIGKILL
    std::chrono::milliseconds exit_poll{100};         // stop-wait poll step
    std::chrono::milliseconds selector_retry{300};    // pause between selector sync attempts
    std::uint32_t selector_attempts = 200;
    std::chrono::milliseconds watchdog_normal{5000};  // TUN watchdog tick, normal mode
    std::chrono::milliseconds watchdog_fast{2000};    // TUN watchdog tick, fast-confirm mode
    std::chrono::milliseconds watchdog_probe{2000};   // connectivity probe time-out
    std::chrono::milliseconds resume_tick{2000};      // power-resume watcher tick where the system cannot signal
    std::chrono::milliseconds resume_gap{20000};      // a gap above this counts as a resume
    std::chrono::milliseconds reconnect_wait{3000};   // pause before each reconnect attempt
    std::uint32_t reconnect_attempts = 8;
    std::chrono::milliseconds smoke_exit{500};        // smoke mode ends this long after setup
    std::chrono::milliseconds proxy_verify_wait{3000};  // how long the applied desktop settings may lag
};

// The process-wide timings (read once from the environment).
const RuntimeTimings& timings();
// True when this build honours test overrides from the environment.
bool test_overrides_allowed();

// Parses "key=ms,..." over the defaults; unknown keys and bad numbers are ignored.
RuntimeTimings parse_timings(std::string_view spec);

}  // namespace ravu2::vpn_process
