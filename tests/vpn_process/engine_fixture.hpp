#pragma once
// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// An in-process application with the runtime's service table pointed at a
// real engine: the configuration opens a mixed inbound and the control API on
// loopback ports, and readiness is a real poll of the control API's /version.

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine.hpp"
#include "support/ports.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::test {

inline bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(f, limit);
}

// Polls the control API's /version until it answers (the requests are short,
// so they run on the calling runtime thread).
inline Task<Status> poll_control_api(int port, vpn_process::ClientRef client, int attempts = 200) {
    for (int i = 0; i < attempts; ++i) {
        HttpRequest req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/version";
        req.headers = {{"Authorization", "Bearer test-secret"}};
        req.timeout = std::chrono::milliseconds(1500);
        auto r = client->send(req);
        if (r && r->status >= 200 && r->status < 300) co_return Status{};
        co_await sleep_for(std::chrono::milliseconds(50));
    }
    co_return fail("SINGBOX_CONTROL_UNREACHABLE", "Cannot reach sing-box control API after process start",
                   json{{"attempts", 200}});
}

class EngineRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = vpn_process::services();
        mixed_port_ = free_tcp_port();
        control_port_ = free_tcp_port();
        auto& s = vpn_process::services();
        s.wait_for_control_api_ready = [this](App&, vpn_process::ClientRef client, vpn_process::EngineLiveness) {
            return poll_control_api(control_port_, std::move(client));
        };
        s.remember_runtime_pid = [this](App&, std::uint32_t pid) -> Status {
            std::lock_guard g(m_);
            pid_log_.push_back("remember " + std::to_string(pid));
            return {};
        };
        s.clear_runtime_pid = [this](App&) -> Status {
            std::lock_guard g(m_);
            pid_log_.push_back("clear");
            return {};
        };
    }
    void TearDown() override {
        // Nothing may outlive a test.
        vpn_process::force_kill_owned_local_runtime(t_.app);
        vpn_process::services() = saved_;
    }

    std::string config(bool valid = true) const {
        if (!valid) return "{ this is not a configuration";
        json c = {{"log", {{"level", "info"}}},
                  {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                             {"listen_port", mixed_port_}}})},
                  {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                  {"experimental",
                   {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(control_port_)},
                                   {"secret", "test-secret"}}}}}};
        return c.dump();
    }

    Result<std::uint32_t> start(const std::string& cfg) {
        return t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", engine_path(),
                                                       t_.home.path() / "config.json", cfg));
    }
    std::vector<std::string> pid_log() {
        std::lock_guard g(m_);
        return pid_log_;
    }
    std::optional<VpnStatusSnapshot> status() { return t_.state.vpn_status.get(); }
    // The exit monitor of `pid` has ended (its debug line was written).
    bool monitor_ended(std::uint32_t pid) {
        return logs_.wait_for("[sing-box] exit monitor for pid=" + std::to_string(pid) + " ended",
                              std::chrono::seconds(10));
    }

    LogCapture logs_;
    LogLevel debug_lines_{spdlog::level::debug};
    TestApp t_;
    int mixed_port_ = 0;
    int control_port_ = 0;
    vpn_process::RuntimeServices saved_;
    std::mutex m_;
    std::vector<std::string> pid_log_;
};

}  // namespace ravu2::test
