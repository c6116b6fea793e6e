// Connect and disconnect from the tray of the real desktop program: the
// stand-in service with an account whose node is served by a second engine on
// loopback, GNOME proxy settings in a private dconf, the tray read and clicked
// over D-Bus by tray_desktop.py under a virtual X server.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/engine.hpp"
#include "support/headless.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kPackageUuid = "3f8a9c2e-1b4d-4e6f-9a7b-2c5d8e1f0a3b";

std::map<std::string, std::string> session_env() {
    std::map<std::string, std::string> env;
    for (const char* k : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                          "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "DBUS_SESSION_BUS_ADDRESS", "PATH", "TMPDIR"})
        if (const char* v = std::getenv(k)) env[k] = v;
    return env;
}

}  // namespace

TEST(TrayConnect, ConnectDisconnectAndQuitFromTheTray) {
    // The engine refuses to change the desktop's proxy settings as root: a
    // root run runs this test again as an unprivileged user in its own dconf session.
    if (::geteuid() == 0 && !std::getenv("RAVU2_TRAY_AS_USER")) {
        TempDir shared("ravu2-tray-user");
        fs::permissions(shared.path(), fs::perms::all);
        auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "RAVU2_TRAY_AS_USER=1",
                      "TMPDIR=" + shared.path().string(),
                      std::string(source_dir()) + "/tests/support/with-dconf.sh", fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=TrayConnect.ConnectDisconnectAndQuitFromTheTray"},
                     RunOptions{.timeout = std::chrono::seconds(400)});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return;
    }
    const int node_port = free_tcp_port();
    json node_server = {
        {"log", {{"level", "info"}}},
        {"inbounds", json::array({{{"type", "shadowsocks"}, {"tag", "ss-in"}, {"listen", "127.0.0.1"},
                                   {"listen_port", node_port}, {"method", "aes-256-gcm"}, {"password", kPackageUuid}}})},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    EngineInstance node(node_server);
    ASSERT_TRUE(wait_until([&] { return node.output().find("tcp server started") != std::string::npos; }))
        << node.output();

    TempDir dir("ravu2-tray-connect");
    json fixture = json::parse(read_file(fs::path(source_dir()) / "tools/standin-service/fixture.json"));
    const std::string email = fixture["demo"]["email"], password = fixture["demo"]["password"];
    for (auto& acc : fixture["accounts"]) {
        if (acc["email"] != email) continue;
        json pkg = acc["reply"]["package"][0];
        pkg["node"] = json::array({{{"id", "n-loop"}, {"name", "Loopback SS"}, {"country", "HK"},
                                    {"type", "shadowsocks"}, {"address", "127.0.0.1"}, {"client_port", node_port},
                                    {"server_port", node_port}, {"traffic_rate", "1"}, {"dynamic_rate_case", ""},
                                    {"encryption", "aes-256-gcm"}}});
        acc["reply"]["package"] = json::array({pkg});
    }
    write_file(dir.path() / "fixture.json", fixture.dump());
    StandinService standin((dir.path() / "fixture.json").string());

    auto env = session_env();
    for (auto& [k, v] : standin.client_env()) env[k] = v;
    env["SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"] = "127.0.0.1:" + std::to_string(free_tcp_port());
    ASSERT_EQ(run({"gsettings", "set", "org.gnome.system.proxy", "mode", "'none'"}).exit_code, 0);

    // Signed in, system-proxy mode on a free port, the loopback node chosen.
    const int proxy_port = free_tcp_ports(10);
    std::vector<json> requests = {
        {{"request", {{"channel", "auth:login"}, {"payload", {{"email", email}, {"password", password}}}}}},
        {{"request", {{"channel", "settings:set"}, {"payload", {{"proxyMode", "system-proxy"}, {"mixedPort", proxy_port}}}}}},
        {{"request",
          {{"channel", "selection:set"}, {"payload", {{"modeKey", "mode.global"}, {"nodeId", "n-loop"}, {"productSid", 11}}}}}}};
    std::string input;
    for (auto& r : requests) input += r.dump() + "\n";
    auto signed_in = run({headless_path().string(), "session"}, RunOptions{.env = env, .input = input});
    ASSERT_EQ(signed_in.exit_code, 0) << signed_in.out << signed_in.err;
    ASSERT_EQ(signed_in.out.find("\"ok\":false"), std::string::npos) << signed_in.out;

    // A display of its own on this dconf session's bus (support/desktop-session.sh --x-only).
    std::vector<std::string> argv = {std::string(source_dir()) + "/tests/support/desktop-session.sh", "--x-only",
                                     "/usr/bin/python3",
                                     std::string(source_dir()) + "/tests/tray_desktop/tray_desktop.py", "connect", "--gui",
                                     gui_path().string(), "--headless", headless_path().string()};
    // RAVU2_TRAY_SHOT: also save a picture of the connected tray menu there.
    if (const char* shot = std::getenv("RAVU2_TRAY_SHOT")) argv.insert(argv.end(), {"--shot", shot});
    auto r = run(argv, RunOptions{.env = env, .timeout = std::chrono::seconds(300)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("PASSED"), std::string::npos) << r.out << r.err;
}
