// Benchmark (not a test): renders a package of 1,000 mixed nodes and prints the
// render time beside the engine's own `sing-box check` time on the same output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "render_fixtures.hpp"
#include "singbox/render_json.hpp"
#include "support/engine.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int main() {
    const json kinds = every_protocol_nodes();
    json nodes = json::array();
    for (int i = 0; i < 1000; ++i) {
        // The index wraps around, so the kinds repeat in turn and are spread evenly over the
        // thousand nodes.
        json n = kinds[static_cast<std::size_t>(i) % kinds.size()];
        // Repeated copies of a kind would share an id and a port. The running number makes the ids
        // differ, and the ports run from 10000 to 10999 without a duplicate.
        n["id"] = "node-" + std::to_string(i) + "-" + n["id"].get<std::string>();
        n["client_port"] = 10000 + i;
        nodes.push_back(n);
    }
    const json login = login_with_nodes(nodes);
    TempDir data("ravu2-bench");
    auto options = test_options(data.path());
    options.hy2_port_hopping_enabled = true;
    singbox::RenderSettings settings;
    settings.usage_region = "mainland-china";
    settings.proxy_mode = "tun";
    singbox::RenderSelection selection;
    selection.mode_key = "mode.global";
    const json tmpl = shipped_template("mainland-china");

    std::vector<double> render_ms;
    std::string text;
    for (int run = 0; run < 7; ++run) {
        // Only the render call lies between the two clock readings. Checking the result and
        // copying the text come after the second one, so they do not count.
        const auto t0 = Clock::now();
        auto r = singbox::render_runtime_config_from_template(login, settings, selection, tmpl, options);
        const auto t1 = Clock::now();
        // There are two ways to have no configuration: the result may hold an error, or it may
        // succeed with an empty optional. Both must be ruled out before the text is read.
        if (!r || !*r) {
            std::fprintf(stderr, "render failed\n");
            return 1;
        }
        text = (*r)->config_text;
        render_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // The share of the render that is the text encoding alone.
    std::vector<double> encode_ms;
    // Parsing is done once, before the clock starts, so the loop measures encoding alone.
    const json parsed = json::parse(text);
    for (int run = 0; run < 7; ++run) {
        const auto t0 = Clock::now();
        auto encoded = singbox::encode_config(parsed);
        encode_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(encode_ms.begin(), encode_ms.end());
    std::vector<double> check_ms;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        const std::string complaint = engine_check(text);
        const auto t1 = Clock::now();
        // An empty string from the check means that the engine accepted the text. A rejected
        // output ends the run, as its timing would say nothing about a usable configuration.
        if (!complaint.empty()) {
            std::fprintf(stderr, "sing-box check rejected the output: %s\n", complaint.c_str());
            return 1;
        }
        check_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    // The median, minimum and maximum below are read by position, so the values must be sorted
    // first. Seven render runs give index 3 as the median, and three check runs give index 1.
    std::sort(render_ms.begin(), render_ms.end());
    std::sort(check_ms.begin(), check_ms.end());
    const double render_median = render_ms[render_ms.size() / 2];
    const double check_median = check_ms[check_ms.size() / 2];
    std::printf("nodes: 1000, output: %zu bytes\n", text.size());
    std::printf("render: median %.2f ms (min %.2f, max %.2f, %zu runs)\n", render_median, render_ms.front(), render_ms.back(), render_ms.size());
    std::printf("  of which encoding: median %.2f ms\n", encode_ms[encode_ms.size() / 2]);
    std::printf("sing-box check: median %.2f ms (min %.2f, max %.2f, %zu runs)\n", check_median, check_ms.front(), check_ms.back(), check_ms.size());
    // A render median of 5 ms beside a check median of 100 ms prints 5.0%. The target is only
    // printed: a slower render does not change the exit code.
    std::printf("render / check: %.1f%% (target: under 10%%)\n", 100.0 * render_median / check_median);
    return 0;
}
