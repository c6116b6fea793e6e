// "vpn:getStatus": the status reconciled against real engines, one named by
// the pid file as an earlier run leaves it, one owned as this process's child.

// g++ 12 misreports coroutine frame deallocation as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "control_api/control_api.hpp"
#include "support/vpn_control_access.hpp"
#include "core/build_config.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"
#include "runtime/vpn_status.hpp"
#include "store/device_store.hpp"
#include "store/store.hpp"
#include "support/engine.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "vpn_process/vpn_process.hpp"

using namespace ravu2;
using namespace ravu2::test;
namespace fs = std::filesystem;

namespace {

void use_control_endpoint(int port) {
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

}  // namespace

// An engine this process does not own is stopped only when it answers an
// older secret; silence, this process's own runtime and a busy operation
// permit never stop it.
TEST(VpnStatusSync, StopsOnlyProvenLeftovers) {
    struct Case {
        std::string name;
        std::string engine_secret;
        bool engine_answers;  // the control endpoint looked at is this engine's
        bool own_runtime;     // a privileged runtime of this process is recorded
        bool permit_taken;
        bool expect_stopped;
        std::string expect_state;
    };
    const std::string current = control_api::control_api_secret();
    const std::vector<Case> cases = {
        {"current secret", current, true, false, false, false, "connected"},
        {"older secret, leftover", "older-secret", true, false, false, true, "disconnected"},
        {"older secret, own runtime", "older-secret", true, true, false, false, "error"},
        {"older secret, operation running", "older-secret", true, false, true, false, "error"},
        {"silent engine", "older-secret", false, false, false, false, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        {
            auto path = store::secure_store_path(app.app);
            ASSERT_TRUE(path);
            ASSERT_TRUE(store::set_store_json(app.app, *path, store::kControlApiSecretHistoryKey, json::array({"older-secret"})));
        }
        // The engine runs from the data folder's engine path and the pid file names it.
        auto installed = platform::linux::data_engine_path(app.app, build_config_string("resourceVersion"));
        ASSERT_TRUE(installed);
        fs::create_directories(installed->parent_path());
        fs::copy_file(engine_path(), *installed, fs::copy_options::overwrite_existing);
        const int control_port = free_tcp_port();
        TempDir dir;
        write_file(dir / "config.json", mixed_runtime_config(free_tcp_port(), control_port, c.engine_secret).dump());
        Child engine({installed->string(), "run", "-c", (dir / "config.json").string()});
        ASSERT_TRUE(wait_for_port(control_port));
        ASSERT_TRUE(platform::linux::remember_runtime_pid(app.app, static_cast<std::uint32_t>(engine.pid())));
        use_control_endpoint(c.engine_answers ? control_port : free_tcp_port());

        vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Error, "earlier failure");
        if (c.own_runtime)
            VpnControlTestAccess::set_runtime(app.state, ActiveRuntime{.client_runtime_id = "r", .mixed_port = 20808, .privileged = true});
        std::optional<AsyncPermit::Guard> held;
        if (c.permit_taken) held = VpnControlTestAccess::permit(app.state).try_acquire();
        auto value = app.run(vpn_process::sync_vpn_runtime_status(app.app));
        EXPECT_EQ(value["state"], c.expect_state);
        EXPECT_EQ(!engine.running(), c.expect_stopped);
        EXPECT_EQ(!platform::linux::read_runtime_pid(app.app).value().has_value(), c.expect_stopped);
    }
}

TEST(VpnStatusSync, OwnedSystemProxyEngine) {
    TestApp app;
    auto& s = app.state;
    TempDir dir;
    const int mixed_port = free_tcp_port();
    write_file(dir / "config.json", mixed_runtime_config(mixed_port, free_tcp_port(), "x").dump());
    auto child = spawn_engine_child(engine_path(), {"run", "-c", (dir / "config.json").string()});
    ASSERT_TRUE(child) << child.error();
    s.engine_child.set(*child);
    VpnControlTestAccess::set_runtime(s, ActiveRuntime{.client_runtime_id = "r", .mixed_port = 20808, .privileged = false});
    // A guard that cannot be read: its restore fails, and the failure is reported.
    auto guard = platform::system_proxy_guard_path(app.app);
    ASSERT_TRUE(guard.has_value());
    std::filesystem::create_directories(*guard);
    LogCapture log;
    auto value = app.run(vpn_process::sync_vpn_runtime_status(app.app));
    EXPECT_EQ(value["state"], "connected");
    EXPECT_EQ(value["activeMixedPort"], 20808);

    // The engine is gone.
    ASSERT_TRUE((*child)->kill());
    ASSERT_TRUE((*child)->wait());
    value = app.run(vpn_process::sync_vpn_runtime_status(app.app));
    EXPECT_EQ(value["state"], "disconnected");
    EXPECT_EQ(value["activeMixedPort"], nullptr);
    EXPECT_EQ(log.count("Failed to clear stale system proxy guard"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(*guard));
    EXPECT_FALSE(s.vpn.runtime_connected());
    // While an operation runs nothing is reconciled.
    VpnControlTestAccess::set_busy(s, true);
    VpnControlTestAccess::set_runtime_connected(s, true);
    EXPECT_EQ(app.run(vpn_process::sync_vpn_runtime_status(app.app))["state"], "disconnected");
    EXPECT_TRUE(s.vpn.runtime_connected());
    VpnControlTestAccess::set_busy(s, false);
    // No engine at all: a set flag is cleared; an "error" stays when it is clear.
    s.engine_child.set(nullptr);
    vpn_process::controller(app.app).set_vpn_status_with_connected_at_ms(VpnStatus::Error, "x");
    EXPECT_EQ(app.run(vpn_process::sync_vpn_runtime_status(app.app))["state"], "error");
}
