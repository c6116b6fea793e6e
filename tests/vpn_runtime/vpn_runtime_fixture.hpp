#pragma once
// The end-to-end runtime fixture: the stand-in service with an account whose
// node is served by a second engine on loopback, and the headless host the
// test drives; as root, each test runs again as an unprivileged user in its
// own dconf session (the engine refuses to change the desktop settings as root).

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_session.hpp"
#include "support/engine.hpp"
#include "support/gsettings.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/ports.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/test_ca.hpp"
#include "singbox/start_files.hpp"

namespace ravu2::test {

using nlohmann::json;

inline const std::string kPackageUuid = "3f8a9c2e-1b4d-4e6f-9a7b-2c5d8e1f0a3b";

inline bool pid_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0 && read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos; }

// A port P with the next ports the start may walk to free as well; never the
// product's default 20808, which a parallel run or a running client may hold.
inline int proxy_port() { return free_tcp_ports(10); }

class VpnRuntime : public ::testing::Test {
protected:
    // The engine refuses to change the desktop's proxy settings as root, so a
    // root run runs each test again as an unprivileged user in its own dconf session.
    bool delegated_ = false;
    void delegate_to_user() {
        shared_ = std::make_unique<TempDir>("ravu2-runtime-user");
        std::filesystem::permissions(shared_->path(), std::filesystem::perms::all);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env", "RAVU2_RUNTIME_AS_USER=1",
                      "TMPDIR=" + shared_->path().string(),
                      std::string(::ravu2::test::source_dir()) + "/tests/support/with-dconf.sh",
                      read_link("/proc/self/exe"),
                      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                     RunOptions{.timeout = std::chrono::seconds(400)});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // Benchmark figures of the user's run.
        for (std::size_t at = r.out.find("[benchmark]"); at != std::string::npos; at = r.out.find("[benchmark]", at + 1))
            std::printf("%s\n", r.out.substr(at, r.out.find('\n', at) - at).c_str());
        delegated_ = true;
    }
    static std::string read_link(const char* p) { return std::filesystem::read_symlink(p).string(); }

    void SetUp() override {
        if (::geteuid() == 0 && !std::getenv("RAVU2_RUNTIME_AS_USER")) return delegate_to_user();
        init("127.0.0.1");
    }
    // Node server and target listen on `address`; the stand-in on loopback.
    // `node_prefix`: a command the node server runs under (for example
    // "ip netns exec <ns>" for a namespace holding `address`).
    void init(const std::string& address, std::vector<std::string> node_prefix = {}) {
        test_ca();
        node_address_ = address;
        node_port_ = free_tcp_port();
        json node_server = {
            {"log", {{"level", "info"}}},
            {"inbounds", json::array({{{"type", "shadowsocks"}, {"tag", "ss-in"}, {"listen", address},
                                       {"listen_port", node_port_}, {"method", "aes-256-gcm"},
                                       {"password", kPackageUuid}}})},
            {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
        node_ = std::make_unique<EngineInstance>(node_server, std::move(node_prefix));
        ASSERT_TRUE(eventually([&] { return node_->output().find("tcp server started") != std::string::npos; }))
            << node_->output();

        json fixture = json::parse(read_text(std::filesystem::path(::ravu2::test::source_dir()) / "tools/standin-service/fixture.json"));
        email_ = fixture["demo"]["email"];
        password_ = fixture["demo"]["password"];
        for (auto& acc : fixture["accounts"]) {
            if (acc["email"] != email_) continue;
            json pkg = acc["reply"]["package"][0];
            pkg["node"] = json::array({{{"id", "n-loop"}, {"name", "Loopback SS"}, {"country", "HK"},
                                        {"type", "shadowsocks"}, {"address", address},
                                        {"client_port", node_port_}, {"server_port", node_port_},
                                        {"traffic_rate", "1"}, {"dynamic_rate_case", ""},
                                        {"encryption", "aes-256-gcm"}}});
            acc["reply"]["package"] = json::array({pkg});
        }
        write_file(dir_ / "fixture.json", fixture.dump());
        standin_ = std::make_unique<StandinService>((dir_ / "fixture.json").string());

        target_.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello through the node", "text/plain");
        });
        if (address == "127.0.0.1") target_.start();
        control_port_ = free_tcp_port();
        port_ = proxy_port();
        gs_set("org.gnome.system.proxy", "mode", "'none'");
    }
    void TearDown() override {
        if (delegated_) return;
        session_.reset();
        // Never leave an engine of this test behind.
        if (auto pid = engine_pid(); pid > 0 && pid_alive(pid)) ::kill(pid, SIGKILL);
    }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        auto e = standin_->client_env();
        e["SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"] = "127.0.0.1:" + std::to_string(control_port_);
        // dconf readers open the database under XDG_CONFIG_HOME: the client and
        // its engine must use the session's, or they would read other settings
        // than the ones the dconf service writes.
        if (const char* cfg = std::getenv("XDG_CONFIG_HOME")) e["XDG_CONFIG_HOME"] = cfg;
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    std::filesystem::path data_dir() const { return home_.path() / ".local/share/com.ravu2.desktop"; }
    std::filesystem::path pid_file() const { return data_dir() / "runtime/linux-sing-box.pid"; }
    std::filesystem::path guard_file() const { return data_dir() / "runtime/system-proxy-guard.json"; }
    // The configuration the client rendered last, opened from its sealed copy.
    std::optional<std::string> rendered_config() const {
        std::optional<std::filesystem::path> sealed;
        for (auto& e : std::filesystem::recursive_directory_iterator(home_.path()))
            if (e.path().filename().string().starts_with("runtime-sid-")) sealed = e.path();
        if (!sealed) return std::nullopt;
        TestApp reader;
        reader.shell.set_dir(ravu2::AppDir::Data, data_dir());
        auto config = ravu2::singbox::read_sealed_config_copy(reader.app, *sealed);
        if (!config) return std::nullopt;
        return *config;
    }
    int engine_pid() const {
        auto t = read_text(pid_file());
        return t.empty() ? 0 : std::stoi(t);
    }

    RuntimeSession& open(std::map<std::string, std::string> extra = {}) {
        session_ = std::make_unique<RuntimeSession>(home_.path(), env(std::move(extra)), std::vector<std::string>{},
                                                    headless_exe_.empty() ? headless_path() : headless_exe_);
        return *session_;
    }
    // Signs in and chooses the proxy mode on the test's port with the loopback node.
    void sign_in(RuntimeSession& s, const std::string& proxy_mode = "system-proxy") {
        auto login = s.request("auth:login", {{"email", email_}, {"password", password_}});
        ASSERT_TRUE(login["ok"]) << login.dump();
        auto set = s.request("settings:set", {{"proxyMode", proxy_mode}, {"mixedPort", port_}});
        ASSERT_TRUE(set["ok"]) << set.dump();
        auto sel = s.request("selection:set", {{"modeKey", "mode.global"}, {"nodeId", "n-loop"}, {"productSid", 11}});
        ASSERT_TRUE(sel["ok"]) << sel.dump();
    }
    json start(RuntimeSession& s) { return s.request("vpn:start", {{"profileId", "n-loop"}}); }

    // A GET through the local proxy port to the loopback target, named by a
    // host name (an address literal of a private range would be routed direct).
    int get_through_proxy(int proxy) {
        httplib::Client cli("localhost", target_.port());
        cli.set_proxy("127.0.0.1", proxy);
        cli.set_connection_timeout(5);
        auto r = cli.Get("/hello");
        return r ? r->status : -1;
    }

    TempDir dir_{"ravu2-vpn"};
    TempDir home_{"ravu2-home"};
    int node_port_ = 0, control_port_ = 0, port_ = 0;
    std::unique_ptr<EngineInstance> node_;
    std::unique_ptr<StandinService> standin_;
    TestHttpServer target_{false};
    std::string email_, password_;
    std::string node_address_;
    std::unique_ptr<RuntimeSession> session_;
    std::unique_ptr<TempDir> shared_;
    std::filesystem::path headless_exe_;  // empty: the build tree's host
};

#define RUN_AS_USER_OR_RETURN() \
    if (delegated_) return

}  // namespace ravu2::test
