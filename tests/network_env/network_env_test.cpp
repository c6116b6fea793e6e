// The network-environment detector, watching a network namespace that the
// test creates (never the machine's own interfaces).
#include <gtest/gtest.h>

#include "support/ports.hpp"

#include <atomic>
#include <thread>

#include "network_env/network_env.hpp"
#include "control_api/engine_control_config.hpp"
#include "runtime/control_inputs.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/test_app.hpp"
#include "support/log_capture.hpp"

using namespace ravu2;
using namespace ravu2::test;

namespace {

// The watched namespace holds one end of a veth pair, named "eth1"; the other
// end is in a namespace of its own. Both go with everything in them.
class WatchedNamespace {
public:
    WatchedNamespace() { join_by_veth({watched_, "eth1", ""}, {peer_, "eth1", ""}); }
    void ip(const std::vector<std::string>& args) { watched_.ip(args); }
    // The detector's own sampler, run inside the watched namespace.
    std::optional<platform::NetworkEnvSnapshot> capture() {
        std::optional<platform::NetworkEnvSnapshot> pairs;
        watched_.inside([&] { pairs = platform::capture_network_env(); });
        return pairs;
    }

private:
    TestNetns watched_{"ravu2-ne-"}, peer_{"ravu2-nep-"};
};

}  // namespace

TEST(NetworkEnv, AddressAddedInATestNamespaceLogsOnceAfterTheWindow) {
    WatchedNamespace ns;
    const network_env::InterfaceSampler sampler = [&ns] { return ns.capture(); };
    // The window is read at every check: an hour keeps the change inside it
    // however slowly the checks run, and ending it stands for the time passing.
    auto& window_ms = runtime::engine_control_timings().network_change_window_ms;
    const auto default_window_ms = window_ms;
    window_ms = 3600 * 1000;
    TestApp app;
    LogCapture logs;
    network_env::reset_network_env_snapshot();
    auto start = network_env::check_and_log_network_env_change_blocking("rt-1", sampler);  // the start is always logged
    EXPECT_TRUE(start.interfaces.empty());
    ASSERT_EQ(logs.lines_containing("event=network.env.change").size(), 1u);

    ns.ip({"addr", "add", "10.77.0.2/24", "dev", "eth1"});
    auto seen = network_env::check_and_log_network_env_change_blocking("rt-1", sampler);  // inside the window: held
    EXPECT_EQ(seen.interfaces, (platform::NetworkEnvSnapshot{{"eth1", "10.77.0.2"}}));
    network_env::check_and_log_network_env_change_blocking("rt-1", sampler);
    EXPECT_EQ(logs.lines_containing("event=network.env.change").size(), 1u);

    // After the window a scheduled check writes the held change, once.
    window_ms = 0;
    network_env::schedule_network_env_change_check(app.app, "rt-1", sampler);
    ASSERT_TRUE(wait_until([&] { return logs.lines_containing("event=network.env.change").size() >= 2; }));
    network_env::check_and_log_network_env_change_blocking("rt-1", sampler);  // nothing new
    auto lines = logs.lines_containing("event=network.env.change");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "info event=network.env.change clientRuntimeId=rt-1 defaultGateway=None dnsServers=[] proxyEnabled=false "
              "proxyServer=None wintunPresent=false serviceState=n/a interfacesCount=1\n");
    auto json_form = network_env::to_json(seen);
    EXPECT_EQ(json_form.begin().key(), "captured_at_ms");
    EXPECT_EQ(json_form["interfaces"], (ordered_json::array({{"eth1", "10.77.0.2"}})));
    window_ms = default_window_ms;
}

TEST(NetworkEnv, HungSamplingIsReportedAndBlocksNewJobsUntilItEnds) {
    std::atomic<int> samples{0};
    std::atomic<bool> release{false};
    const network_env::InterfaceSampler sampler = [&]() -> std::optional<platform::NetworkEnvSnapshot> {
        ++samples;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return platform::NetworkEnvSnapshot{};
    };
    runtime::engine_control_timings().network_sampling_watchdog = std::chrono::milliseconds(100);
    TestApp app;
    LogCapture logs;
    network_env::reset_network_env_snapshot();
    network_env::schedule_network_env_change_check(app.app, "a", sampler);
    network_env::schedule_network_env_change_check(app.app, "b", sampler);  // back to back: one job
    ASSERT_TRUE(wait_until([&] { return !logs.lines_containing("exceeded 100ms").empty(); }));
    network_env::schedule_network_env_change_check(app.app, "c", sampler);  // still dropped
    EXPECT_EQ(samples.load(), 1);
    release = true;
    // Once the hung job has ended, scheduling works again.
    ASSERT_TRUE(wait_until([&] {
        network_env::schedule_network_env_change_check(app.app, "d", sampler);
        return samples.load() >= 2;
    }));
    EXPECT_EQ(logs.lines_containing("[diagnostic] Network environment sampling exceeded 100ms; waiting for the outstanding task before retrying").size(), 1u);
}
