// Benchmark (not a test; nothing is asserted about time): connect and stop of
// the client in system-proxy mode, five rounds, beside the bare engine run with
// the configuration the client rendered, in the same run. Prints the median of
// the five rounds and every round's figure.
//
//   build/tests/vpn_runtime/bench_connect_stop        (as root: runs again as an
//                                                     unprivileged user in a private dconf session)

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vpn_runtime_fixture.hpp"

using namespace ravu2::test;
using nlohmann::json;

namespace {

using clk = std::chrono::steady_clock;

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string figures(std::vector<double> v) {
    std::string all;
    for (double x : v) all += (all.empty() ? "" : " ") + std::to_string(static_cast<long>(x + 0.5));
    std::sort(v.begin(), v.end());
    char head[64];
    std::snprintf(head, sizeof head, "%.0f ms", v[v.size() / 2]);
    return std::string(head) + " [" + all + "]";
}

// Milliseconds within the day of the first log line at or after `from` that holds `needle`.
std::optional<double> stamp(const std::string& out, std::size_t from, const std::string& needle) {
    auto at = out.find(needle, from);
    if (at == std::string::npos) return std::nullopt;
    auto line_start = out.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    // "2026-12-17T03:51:02.917+00:00 ..." -> milliseconds within the day.
    const std::string t = out.substr(line_start + 11, 12);
    return (std::stod(t.substr(0, 2)) * 3600 + std::stod(t.substr(3, 2)) * 60 + std::stod(t.substr(6))) * 1000;
}

double span(const std::optional<double>& a, const std::optional<double>& b) { return a && b ? *b - *a : -1.0; }

}  // namespace

TEST_F(VpnRuntime, ConnectAndStopBesideTheBareEngine) {
    RUN_AS_USER_OR_RETURN();
    constexpr int kRounds = 5;
    auto& s = open();
    sign_in(s);
    if (HasFatalFailure()) return;

    std::vector<double> connect, stop, files, guard_spawn, ready, bare_ready, bare_stop;
    std::optional<std::string> config;
    std::string secret;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t from = s.output().size();
        const auto t0 = clk::now();
        auto started = start(s);
        ASSERT_TRUE(started["ok"]) << started.dump() << s.output();
        connect.push_back(ms(clk::now() - t0));
        const auto t1 = clk::now();
        auto stopped = s.request("vpn:stop");
        ASSERT_TRUE(stopped["ok"]) << stopped.dump();
        stop.push_back(ms(clk::now() - t1));

        // Where the connect went, from the client's log: start files (render
        // included); diagnostics, guard and spawn up to the engine's first line;
        // then the survival check and readiness.
        const std::string out = s.output();
        auto begin = stamp(out, from, "event=client.runtime.start");
        auto prepared = stamp(out, from, "[sing-box] Generated runtime config");
        auto spawned = stamp(out, from, "[sing-box][pid=");
        auto connected = stamp(out, from, "next=connected");
        files.push_back(span(begin, prepared));
        guard_spawn.push_back(span(prepared, spawned));
        ready.push_back(span(spawned, connected));

        if (!config) {
            // The bare engine gets the configuration the client rendered.
            config = rendered_config();
            ASSERT_TRUE(config);
            secret = json::parse(*config)["experimental"]["clash_api"]["secret"];
        }

        // The bare engine: spawn to its first answer of /version, SIGTERM to its exit.
        RunOptions opts;
        opts.env["HOME"] = home_.path().string();
        const auto b0 = clk::now();
        Child bare({engine_path().string(), "run", "-c", "stdin"}, opts);
        bare.write_input(*config);
        bare.close_input();
        httplib::Client cli("127.0.0.1", control_port_);
        cli.set_bearer_token_auth(secret);
        double ready_ms = -1;
        for (int i = 0; i < 4000 && ready_ms < 0; ++i) {
            if (auto r = cli.Get("/version"); r && r->status / 100 == 2) ready_ms = ms(clk::now() - b0);
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_GE(ready_ms, 0) << bare.output();
        bare_ready.push_back(ready_ms);
        const auto b1 = clk::now();
        ::kill(bare.pid(), SIGTERM);
        while (bare.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        bare_stop.push_back(ms(clk::now() - b1));
        gs_set("org.gnome.system.proxy", "mode", "'none'");
    }

    std::printf("[benchmark] connect (median of %d): client %s; bare engine spawn to /version %s\n", kRounds,
                figures(connect).c_str(), figures(bare_ready).c_str());
    std::printf("[benchmark] connect parts: start files %s; diagnostics, guard and spawn %s; survival check and readiness %s\n",
                figures(files).c_str(), figures(guard_spawn).c_str(), figures(ready).c_str());
    std::printf("[benchmark] stop (median of %d): client %s; bare engine SIGTERM to exit %s\n", kRounds,
                figures(stop).c_str(), figures(bare_stop).c_str());
}
