#pragma once
// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// An in-process application starting a real engine: the configuration opens
// a mixed inbound and the control API on loopback ports, and readiness is the
// runtime's own poll of the control API.

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_api/control_api.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "support/engine.hpp"
#include "support/ports.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/vpn_control_access.hpp"
#include "vpn_process/vpn_process.hpp"

namespace ravu2::test {

inline bool process_alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(f, limit);
}

class EngineRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mixed_port_ = free_tcp_port();
        control_port_ = free_tcp_port();
    }
    void TearDown() override {
        // Nothing may outlive a test.
        vpn_process::force_kill_owned_local_runtime(t_.app);
    }

    std::string config(bool valid = true) const {
        if (!valid) return "{ this is not a configuration";
        return mixed_runtime_config(mixed_port_, control_port_, control_api::control_api_secret()).dump();
    }

    // Starts the engine with `cfg`; the control API looked at is this engine's.
    Result<std::uint32_t> start(const std::string& cfg) {
        setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(control_port_)).c_str(), 1);
        return t_.run(vpn_process::start_local_runtime(t_.app, t_.state.http_client, "profile-1", engine_path(),
                                                       t_.home.path() / "config.json", cfg));
    }
    // The pid the pid file names; none when there is no pid file.
    std::optional<std::uint32_t> pid_file() {
        auto r = platform::linux::read_runtime_pid(t_.app);
        return r ? *r : std::nullopt;
    }
    std::optional<VpnStatusSnapshot> status() { return t_.state.vpn.status(); }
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
};

}  // namespace ravu2::test
