// Connect and disconnect end to end: the stand-in service with an account
// whose node is served by a second engine on loopback, the client's engine,
// and GNOME proxy settings in a private dconf.

#include "support/paths.hpp"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "live_session.hpp"
#include "vpn_runtime_fixture.hpp"
#include "support/engine.hpp"
#include "support/held_tunnel.hpp"
#include "support/http_server.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"
#include "support/probe_sites.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/test_ca.hpp"
#include "core/build_config.hpp"
#include "singbox/lan_guard.hpp"
#include "singbox/resources.hpp"
#include "singbox/start_files.hpp"
#include "platform/linux/gnome_proxy.hpp"
#include "platform/linux/process_util.hpp"
#include "platform/linux/runtime_pid.hpp"
#include "platform/system_proxy_guard.hpp"

using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Listener {
    int fd = -1;
    explicit Listener(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

// TUN mode as root inside a network namespace this test creates, joined by a
// veth pair to a second one of the test's, the far side, which holds the node
// server and a web server. Only the test's namespaces get links and routes.
// The web server's address is outside the private ranges (which the client
// sends direct), so a request to it goes through the node.
class VpnRuntimeTun : public VpnRuntime {
protected:
    const std::string far_ip_ = "10.231.77.1", ns_ip_ = "10.231.77.2", web_ip_ = "203.0.113.80";
    const std::string link_ = "eth0";  // in both namespaces
    std::optional<TestNetns> ns_, far_;
    std::unique_ptr<Child> web_;
    int web_port_ = 0;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the TUN test needs root to create its network namespaces";
        ASSERT_TRUE(fs::exists("/dev/net/tun")) << "/dev/net/tun is missing: the engine cannot create a TUN device here";
        ns_.emplace("ravu2t");
        far_.emplace("ravu2tf");
        join_by_veth({*ns_, link_, ns_ip_ + "/24"}, {*far_, link_, far_ip_ + "/24"});
        ns_->ip({"route", "add", "default", "via", far_ip_});
        far_->ip({"addr", "add", web_ip_ + "/32", "dev", "lo"});
        init(far_ip_, far_->exec());
        web_port_ = free_tcp_port();
        write_file(dir_ / "www/hello", "hello through the tunnel");
        RunOptions opts;
        opts.cwd = (dir_ / "www").string();
        web_ = std::make_unique<Child>(far_->exec({"python3", "-m", "http.server", "--bind", web_ip_, std::to_string(web_port_)}),
                                       opts);
        // Reached from the client's namespace: the link and its route work as well.
        ASSERT_TRUE(eventually([&] { return run(ns_->exec({"curl", "-s", "-o", "/dev/null", web_url()})).exit_code == 0; }))
            << web_->output();
    }
    void TearDown() override {
        session_.reset();
        if (auto pid = engine_pid(); pid > 0 && pid_alive(pid)) ::kill(pid, SIGKILL);
        web_.reset();
        node_.reset();
        ns_.reset();
        far_.reset();
    }
    std::string web_target() const { return web_ip_ + ":" + std::to_string(web_port_); }
    std::string web_url() const { return "http://" + web_target() + "/hello"; }
    std::string ns_links() const { return run(ns_->exec({"ip", "-o", "link", "show"})).out; }

    // Signed in for TUN mode, then connected from inside the namespace with a watchdog that
    // checks every 200 ms. Null when a step failed (the failure is recorded).
    RuntimeSession* connect_with_fast_watchdog(bool lan_sharing = false) {
        {
            auto& s = open();
            sign_in(s, "tun");
            if (HasFatalFailure()) return nullptr;
            if (lan_sharing) {
                EXPECT_TRUE(s.request("settings:set", {{"allowLan", true}})["ok"]);
            }
            s.close();
        }
        auto e = env({{"RAVU2_RUNTIME_TIMINGS", "watchdogNormal=200,watchdogFast=200,watchdogProbe=500"}});
        session_ = std::make_unique<RuntimeSession>(home_.path(), e, ns_->exec());
        auto started = start(*session_);
        EXPECT_TRUE(started["ok"]) << started.dump() << session_->output();
        return started["ok"] == true ? session_.get() : nullptr;
    }
};

}  // namespace

TEST_F(VpnRuntime, SystemProxyConnectAndDisconnect) {
    RUN_AS_USER_OR_RETURN();
    auto& s = open();
    sign_in(s);
    auto r = start(s);
    ASSERT_TRUE(r["ok"]) << r.dump() << s.output();
    EXPECT_EQ(r["data"]["state"], "connected");
    EXPECT_EQ(r["data"]["activeMixedPort"], port_);

    const int pid = engine_pid();
    ASSERT_TRUE(pid_alive(pid));
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/comm"), "sing-box\n");
    EXPECT_EQ(gs_get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(gs_get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gs_get("org.gnome.system.proxy.http", "port"), std::to_string(port_));
    EXPECT_EQ(json::parse(read_text(guard_file()))["stage"], "active");
    // The guard holds the applied snapshot before "connected" is announced, so a
    // crash right after the announcement never leaves a guard without it.
    {
        const std::string out = s.output();
        const auto active = out.find("event=system-proxy.guard.write version=4 stage=active");
        const auto connected = out.find("[vpn][status] previous=connecting next=connected");
        ASSERT_NE(active, std::string::npos) << out;
        ASSERT_NE(connected, std::string::npos) << out;
        EXPECT_LT(active, connected);
    }
    EXPECT_TRUE(s.log_contains("event=runtime.mixed_port.started requestedPort=" + std::to_string(port_) +
                               " selectedPort=" + std::to_string(port_) + " attempts=[]"));

    // The request goes through the client's engine and the node server.
    EXPECT_EQ(get_through_proxy(port_), 200);
    EXPECT_TRUE(eventually([&] {
        return node_->output().find("inbound connection to localhost:" + std::to_string(target_.port())) !=
               std::string::npos;
    })) << node_->output();

    auto stopped = s.request("vpn:stop");
    ASSERT_TRUE(stopped["ok"]) << stopped.dump();
    EXPECT_EQ(stopped["data"]["state"], "disconnected");
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(fs::exists(guard_file()));
    EXPECT_EQ(gs_get("org.gnome.system.proxy", "mode"), "'none'");
    EXPECT_NE(get_through_proxy(port_), 200);
}

// A saved routing mode moves the running engine's selectors without a restart.
// A connection through the proxy outlives a saved setting that moves no
// selector (the language) and is closed by a new selection, which moves them.
TEST_F(VpnRuntime, SelectionChangeWhileConnectedSwitchesTheEngineSelectors) {
    RUN_AS_USER_OR_RETURN();
    auto& s = open();
    sign_in(s);
    auto r = start(s);
    ASSERT_TRUE(r["ok"]) << r.dump() << s.output();
    const int pid = engine_pid();

    auto config = rendered_config();
    ASSERT_TRUE(config);
    const auto secret = json::parse(*config)["experimental"]["clash_api"]["secret"].get<std::string>();
    httplib::Client cli("127.0.0.1", control_port_);
    cli.set_bearer_token_auth(secret);
    auto now_of = [&](const std::string& selector) {
        auto res = cli.Get("/proxies/" + selector);
        return res && res->status == 200 ? json::parse(res->body).value("now", "") : std::string();
    };
    EXPECT_TRUE(eventually([&] { return now_of("selectorMain") == "n-loop"; })) << now_of("selectorMain");

    const SilentListener quiet;
    HeldTunnel tunnel(port_, quiet.port());
    ASSERT_TRUE(eventually([&] { return engine_tracks(control_port_, secret, tunnel); }));
    ASSERT_TRUE(s.request("settings:set", {{"language", "ru-RU"}})["ok"]);
    // The settings channel answers once its selector step is over.
    EXPECT_TRUE(engine_tracks(control_port_, secret, tunnel)) << "a new language closed the open connections";

    auto sel = s.request("selection:set", {{"modeKey", "mode.direct"}});
    ASSERT_TRUE(sel["ok"]) << sel.dump();
    EXPECT_TRUE(eventually([&] { return now_of("selectorMain") == "direct" && now_of("selectorOther") == "direct"; }))
        << now_of("selectorMain") << " " << now_of("selectorOther") << s.output();
    EXPECT_FALSE(engine_tracks(control_port_, secret, tunnel));
    EXPECT_EQ(engine_pid(), pid);  // switched, not restarted
    ASSERT_TRUE(s.request("vpn:stop")["ok"]);
}

TEST_F(VpnRuntime, TakenPortMovesToTheNextAndIsLogged) {
    RUN_AS_USER_OR_RETURN();
    Listener holder(port_);
    ASSERT_GE(holder.fd, 0);
    auto& s = open();
    sign_in(s);
    auto r = start(s);
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["data"]["activeMixedPort"], port_ + 1);
    EXPECT_TRUE(s.log_contains("requestedPort=" + std::to_string(port_) + " selectedPort=" + std::to_string(port_ + 1) +
                               " attempts=[(" + std::to_string(port_) + ", \"Address already in use (os error 98)\")]"))
        << s.output();
    EXPECT_EQ(gs_get("org.gnome.system.proxy.http", "port"), std::to_string(port_ + 1));
    // Nothing changed since the start: the comparison uses the port the engine took, not the stored one.
    auto refreshed = s.request("auth:refreshSessionSummary", {{"checkRuntimeConfigChange", true}});
    ASSERT_TRUE(refreshed["ok"]) << refreshed.dump();
    EXPECT_EQ(refreshed["data"]["runtimeConfigChanged"], false);
}

// An engine that fails on a free port (here its cache file is locked by another
// process) fails once: the start does not walk through the other ports with it.
TEST_F(VpnRuntime, EngineFailureThatIsNotThePortEndsTheStartAtOnce) {
    RUN_AS_USER_OR_RETURN();
    auto& s = open();
    sign_in(s);
    const auto cache = data_dir() / "sing-box/cache/cache.db";
    fs::create_directories(cache.parent_path());
    const int fd = ::open(cache.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = start(s);
    ::close(fd);
    ASSERT_FALSE(r["ok"]) << r.dump();
    // Not "MIXED_PORT_UNAVAILABLE" after trying all nine ports: the engine's own error, at once.
    EXPECT_EQ(r["error"]["code"], "VPN_START_FAILED") << r.dump();
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(VpnRuntime, EngineKilledFromOutsideIsReportedAndCleanedUp) {
    RUN_AS_USER_OR_RETURN();
    // The exit itself wakes the monitor: a polling period far beyond the wait
    // below must not matter.
    auto& s = open({{"RAVU2_RUNTIME_TIMINGS", "monitorTick=600000"}});
    sign_in(s);
    ASSERT_TRUE(start(s)["ok"]);
    const int pid = engine_pid();
    ASSERT_TRUE(pid_alive(pid));
    // The engine's own output lines reach the client's log.
    EXPECT_TRUE(eventually([&] { return s.log_contains("[sing-box][pid=" + std::to_string(pid) + "]["); },
                           std::chrono::seconds(5)));
    ::kill(pid, SIGKILL);
    const auto killed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
        for (auto& e : s.events("vpn:onStatus"))
            if (e["state"] == "error") return true;
        return false;
    }, std::chrono::seconds(5)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at);
    std::printf("[benchmark] engine killed from outside: status \"error\" after %d ms\n", static_cast<int>(took.count()));
    auto status = s.events("vpn:onStatus").back();
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["detail"], "sing-box exited with code=None");
    EXPECT_EQ(status["errorCode"], "SINGBOX_PROCESS_EXITED");
    EXPECT_EQ(status["errorDetails"], json({{"exitCode", nullptr}, {"signal", SIGKILL}}));
    // The clean-up after the exit: waited for as state, since a machine under load
    // may take seconds for its two dozen gsettings calls.
    EXPECT_TRUE(eventually([&] { return !fs::exists(pid_file()); }, std::chrono::seconds(15)));
    EXPECT_TRUE(eventually([&] { return gs_get("org.gnome.system.proxy", "mode") == "'none'"; }, std::chrono::seconds(15)));
}

// The client killed while connected: its engine ends with it (parent-death
// signal) and on its way out switches the desktop proxy off, leaving its own
// address in every host key. Whether that switch-off comes before the next
// start-up looks at the desktop or while that start-up stops the engine, the
// start-up brings back every key the user had before the connect.
TEST_F(VpnRuntime, ClientKilledWhileConnectedIsRepairedAtTheNextStart) {
    RUN_AS_USER_OR_RETURN();
    // The engine's gsettings: the real tool, except that the engine stops itself
    // at its switch-off, right after the write ("after") or before it ("before",
    // the write then follows once the engine is continued and is skipped when it
    // was killed first). It stops only once the test has reaped the killed
    // client: a stopped process in the process group that the client's last
    // thread leaves orphaned would be sent SIGHUP and SIGCONT by the kernel.
    const auto real_gsettings = ravu2::platform::linux::find_executable_path("gsettings");
    ASSERT_TRUE(real_gsettings);
    const auto catching = dir_ / "catch-switch-off";
    const auto client_gone = catching / "client-gone";
    fs::create_directories(catching);
    write_file(catching / "gsettings",
               "#!/bin/sh\n"
               "state() { cut -d' ' -f3 /proc/$PPID/stat 2>/dev/null; }\n"
               "stop_engine() {\n"
               "  i=0; while [ ! -e '" + client_gone.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
               "  kill -STOP $PPID\n"
               "}\n"
               "at=none\n"
               "if [ \"$*\" = 'set org.gnome.system.proxy mode none' ] && [ \"$(cat /proc/$PPID/comm)\" = sing-box ]; then\n"
               "  at=\"$CATCH_ENGINE_SWITCH_OFF\"\n"
               "fi\n"
               "if [ \"$at\" = before ]; then\n"
               "  stop_engine\n"
               "  while [ \"$(state)\" != T ] && [ -n \"$(state)\" ] && [ \"$(state)\" != Z ]; do sleep 0.005; done\n"
               "  while [ \"$(state)\" = T ]; do sleep 0.01; done\n"
               "  case \"$(state)\" in ''|Z) exit 1;; esac\n"
               "fi\n" +
                   real_gsettings->string() + " \"$@\"; rc=$?\n"
               "if [ \"$at\" = after ]; then stop_engine; fi\n"
               "exit $rc\n");
    fs::permissions(catching / "gsettings", fs::perms::owner_all);
    auto state_of = [](int pid) {
        const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto at = stat.rfind(')');
        return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
    };

    using Keys = std::vector<std::array<std::string, 3>>;  // schema, key, value
    const std::string http = "org.gnome.system.proxy.http";
    const struct {
        const char* name;
        Keys keys;
    } desktops[] = {
        {"corporate manual proxy",
         {{"org.gnome.system.proxy", "mode", "'manual'"},
          {http, "host", "'proxy.corp.example'"}, {http, "port", "8080"},
          {http, "use-authentication", "true"}, {http, "authentication-user", "'alice'"},
          {http, "authentication-password", "'s3cret pass'"},
          {"org.gnome.system.proxy.https", "host", "'proxy.corp.example'"}, {"org.gnome.system.proxy.https", "port", "8443"},
          {"org.gnome.system.proxy.ftp", "host", "'ftp.corp.example'"}, {"org.gnome.system.proxy.ftp", "port", "2121"},
          {"org.gnome.system.proxy.socks", "host", "'socks.corp.example'"}, {"org.gnome.system.proxy.socks", "port", "1080"},
          {"org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/wpad.dat'"},
          {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '*.corp.example']"}}},
        {"automatic configuration from a PAC file",
         {{"org.gnome.system.proxy", "autoconfig-url", "'http://pac.example/proxy.pac'"},
          {"org.gnome.system.proxy", "ignore-hosts", "['localhost', 'intranet.example']"},
          {"org.gnome.system.proxy", "mode", "'auto'"}}},
    };
    enum class Engine { EndedBeforeTheRelaunch, SwitchedOffStillRunning, NotYetSwitchedOff };
    const std::pair<Engine, const char*> orders[] = {
        {Engine::EndedBeforeTheRelaunch, "the engine switched off and ended before the relaunch"},
        {Engine::SwitchedOffStillRunning, "the engine switched off but still runs at the relaunch"},
        {Engine::NotYetSwitchedOff, "the engine switches off only while the relaunch stops it"},
    };
    for (const auto& desktop : desktops) {
        for (const auto& [order, order_name] : orders) {
            SCOPED_TRACE(std::string(desktop.name) + ", " + order_name);
            gs_reset_proxy();
            for (const auto& [schema, key, value] : desktop.keys) gs_set(schema, key, value);
            const auto before = ravu2::platform::linux::get_current_system_proxy_state();
            ASSERT_TRUE(before);
            std::map<std::string, std::string> before_keys;
            for (const auto& [schema, key, value] : desktop.keys) before_keys[schema + " " + key] = gs_get(schema, key);

            const char* catch_at = order == Engine::SwitchedOffStillRunning ? "after"
                                   : order == Engine::NotYetSwitchedOff     ? "before"
                                                                            : "";
            auto& s = open({{"PATH", catching.string() + ":" + std::getenv("PATH")}, {"CATCH_ENGINE_SWITCH_OFF", catch_at}});
            sign_in(s);
            ASSERT_TRUE(start(s)["ok"]) << s.output();
            const int pid = engine_pid();
            ASSERT_TRUE(pid_alive(pid));
            ASSERT_EQ(gs_get("org.gnome.system.proxy", "mode"), "'manual'");
            fs::remove(client_gone);
            s.kill9();
            write_file(client_gone, "");
            if (order == Engine::EndedBeforeTheRelaunch) {
                // It ends with the client rather than dying on its next log line
                // with the desktop still pointing at it.
                ASSERT_TRUE(eventually([&] { return !pid_alive(pid); }, std::chrono::seconds(10)));
            } else {
                ASSERT_TRUE(eventually([&] { return state_of(pid) == 'T'; }, std::chrono::seconds(10)))
                    << "engine state " << state_of(pid) << ", mode " << gs_get("org.gnome.system.proxy", "mode");
            }
            const bool switched_off = order != Engine::NotYetSwitchedOff;
            EXPECT_EQ(gs_get("org.gnome.system.proxy", "mode"), switched_off ? "'none'" : "'manual'");
            EXPECT_EQ(gs_get(http, "host"), "'127.0.0.1'");

            auto& again = open();
            EXPECT_TRUE(again.request("vpn:getStatus")["ok"]);
            EXPECT_FALSE(pid_alive(pid));
            EXPECT_FALSE(fs::exists(pid_file()));
            EXPECT_FALSE(fs::exists(guard_file()));
            EXPECT_EQ(ravu2::platform::snapshot_to_json(*ravu2::platform::linux::get_current_system_proxy_state()).dump(),
                      ravu2::platform::snapshot_to_json(*before).dump());
            for (const auto& [schema, key, value] : desktop.keys)
                EXPECT_EQ(gs_get(schema, key), before_keys[schema + " " + key]) << schema << " " << key;
            // A stopped engine is let go on, so it ends through its own shutdown.
            EXPECT_FALSE(again.log_contains("did not terminate gracefully")) << again.output();
            session_.reset();
            if (pid_alive(pid)) ::kill(pid, SIGKILL);
        }
    }
}

// An engine left running by a crashed client (an older version, or one the
// parent-death signal cannot reach) keeps the desktop pointed at itself. What the
// user set since then that the engine cannot have set survives the next start-up,
// with its mode, though the engine's shutdown switches it off. The proxy switched
// off by hand looks just like the engine's own switch-off: the settings from
// before the connect come back then.
TEST_F(VpnRuntime, UserProxyChangeAfterACrashSurvivesTheNextStart) {
    RUN_AS_USER_OR_RETURN();
    {
        // One connect puts the engine copy into the data folder.
        auto& s = open();
        sign_in(s);
        ASSERT_TRUE(start(s)["ok"]);
        ASSERT_TRUE(s.request("vpn:stop")["ok"]);
        session_.reset();
    }
    TestApp reader;
    reader.shell.set_dir(ravu2::AppDir::Data, data_dir());
    const auto engine = *ravu2::platform::linux::data_engine_path(reader.app, ravu2::build_config_string("resourceVersion"));
    ASSERT_TRUE(fs::exists(engine));
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> user_sets;  // (schema, key=value) after the crash
        std::string mode, http_host, pac;                             // what must remain
    };
    const Case cases[] = {
        {"user switched the proxy off", {{"org.gnome.system.proxy", "mode='none'"}}, "'auto'", "",
         "'http://pac.example/proxy.pac'"},
        {"user set a manual proxy of their own",
         {{"org.gnome.system.proxy.http", "host='user.proxy.example'"}, {"org.gnome.system.proxy.http", "port=3128"}},
         "'manual'", "'user.proxy.example'", ""},
        {"user chose another PAC file",
         {{"org.gnome.system.proxy", "autoconfig-url='http://other.example/user.pac'"},
          {"org.gnome.system.proxy", "mode='auto'"}},
         "'auto'", "", "'http://other.example/user.pac'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs_set("org.gnome.system.proxy", "autoconfig-url", "'http://pac.example/proxy.pac'");
        gs_set("org.gnome.system.proxy", "mode", "'auto'");
        auto previous = ravu2::platform::linux::get_current_system_proxy_state();
        ASSERT_TRUE(previous);
        const int port = free_tcp_port();
        const json config = {{"log", {{"level", "info"}}},
                             {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                                        {"listen_port", port}, {"set_system_proxy", true}}})},
                             {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
        write_file(dir_ / "leftover.json", config.dump());
        Child leftover({engine.string(), "run", "-c", (dir_ / "leftover.json").string(), "-D", dir_.path().string()});
        const std::string endpoint = "127.0.0.1:" + std::to_string(port);
        std::optional<ravu2::platform::SystemProxySnapshot> applied;
        ASSERT_TRUE(eventually([&] {
            applied = ravu2::platform::linux::get_current_system_proxy_state();
            return applied && ravu2::platform::linux::snapshot_has_expected_endpoint(*applied, endpoint);
        })) << leftover.output();
        ASSERT_TRUE(ravu2::platform::linux::remember_runtime_pid(reader.app, static_cast<std::uint32_t>(leftover.pid())));
        ASSERT_TRUE(ravu2::platform::write_system_proxy_guard(reader.app, port, port, "127.0.0.1",
                                                                  static_cast<std::uint32_t>(leftover.pid()), engine, 1,
                                                                  "active", previous, applied));
        for (const auto& [schema, assignment] : c.user_sets) {
            const auto eq = assignment.find('=');
            gs_set(schema, assignment.substr(0, eq), assignment.substr(eq + 1));
        }

        auto& again = open();
        ASSERT_TRUE(again.request("vpn:getStatus")["ok"]);
        EXPECT_TRUE(eventually([&] { return !leftover.running(); }, std::chrono::seconds(10)));
        EXPECT_FALSE(fs::exists(guard_file()));
        EXPECT_EQ(gs_get("org.gnome.system.proxy", "mode"), c.mode);
        if (!c.http_host.empty()) {
            EXPECT_EQ(gs_get("org.gnome.system.proxy.http", "host"), c.http_host);
        }
        if (!c.pac.empty()) {
            EXPECT_EQ(gs_get("org.gnome.system.proxy", "autoconfig-url"), c.pac);
        }
        session_.reset();
    }
}

TEST_F(VpnRuntime, ConcurrentStartsAndMissingLogin) {
    RUN_AS_USER_OR_RETURN();
    auto& s = open();
    // Without a login cache the start ends before any status change.
    auto no_login = start(s);
    EXPECT_FALSE(no_login["ok"]);
    EXPECT_EQ(no_login["error"]["code"], "AUTH_REAUTH_REQUIRED");
    EXPECT_EQ(no_login["error"]["message"], "Please login again to continue");
    EXPECT_TRUE(s.events("vpn:onStatus").empty());

    sign_in(s);
    auto replies = s.parallel({{"vpn:start", {{"profileId", "n-loop"}}}, {"vpn:start", {{"profileId", "n-loop"}}}});
    int busy = 0, ok = 0;
    for (auto& r : replies) {
        if (r["ok"] == true) ++ok;
        else if (r["error"]["code"] == "VPN_OPERATION_IN_PROGRESS") ++busy;
    }
    EXPECT_EQ(ok, 1) << replies[0].dump() << replies[1].dump();
    EXPECT_EQ(busy, 1);
}

// A host installed without an engine: the first start fetches it from the
// resource host this build names, checks its digest and installs it, with the
// download status shown to the pages while it runs.
TEST_F(VpnRuntime, FirstStartDownloadsTheEngineFromTheResourceHost) {
    RUN_AS_USER_OR_RETURN();
    // The host with its resources beside it, as installed, but no engine among them.
    TempDir install("ravu2-install");
    headless_exe_ = install / "ravu2-headless";
    fs::copy_file(headless_path(), headless_exe_);
    fs::permissions(headless_exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(install / "resources/sing-box");
    for (const char* part : {"sing-box/templates", "sing-box/rules"})
        fs::copy(fs::path(::ravu2::test::binary_dir()) / "resources" / part, install / "resources" / part,
                 fs::copy_options::recursive);
    ASSERT_FALSE(fs::exists(install / "resources/sing-box/bin"));

    // The resource host, under the path of the build's download prefix. It takes a
    // port of its own rather than the build's fixed one, which another run of the
    // suites on this machine may hold at the same moment.
    const std::string build_prefix = ravu2::build_config_string("engineDownloadPrefix");
    std::smatch where;
    ASSERT_TRUE(std::regex_match(build_prefix, where, std::regex(R"(^https://127\.0\.0\.1:\d+(/.*)$)"))) << build_prefix;
    const std::string prefix_path = where[1];
    auto build_url = ravu2::singbox::build_binary_download_url(build_prefix, "linux-x64", "sing-box");
    ASSERT_TRUE(build_url.has_value());
    // The same path on any origin.
    const std::string engine_path_on_host = build_url->substr(build_prefix.size() - prefix_path.size());
    const std::string engine_bytes = read_file(engine_path());
    std::atomic<int> engine_requests{0};
    TestHttpServer host;
    host.server().Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.path != engine_path_on_host) {
            res.status = 404;
            return;
        }
        ++engine_requests;
        res.set_content(engine_bytes, "application/octet-stream");
    });
    host.start();
    const std::string prefix = host.base_url() + prefix_path;

    auto& s = open({{"RAVU2_TEST_OVERRIDES",
                     standin_->client_env({{"engineDownloadPrefix", prefix}}).at("RAVU2_TEST_OVERRIDES")}});
    sign_in(s);
    auto started = start(s);
    const fs::path installed = data_dir() / "sing-box/2026-08-17/binaries/linux-x64/sing-box";
    ASSERT_TRUE(fs::is_regular_file(installed)) << started.dump() << s.output();
    EXPECT_EQ(mode_of(installed), "755");
    auto digest = [](const fs::path& p) {
        auto r = run({"sha256sum", p.string()});
        return r.out.substr(0, r.out.find(' '));
    };
    EXPECT_EQ(digest(installed).size(), 64u);
    EXPECT_EQ(digest(installed), digest(engine_path()));
    EXPECT_FALSE(fs::exists(installed.parent_path() / "sing-box.download"));
    EXPECT_EQ(engine_requests.load(), 1);

    auto download_states = [&] {
        std::vector<bool> out;
        for (auto& e : s.events("singboxDownload:onStatus")) {
            EXPECT_TRUE(e["ts"].is_number_unsigned()) << e.dump();
            out.push_back(e["isDownloading"].get<bool>());
        }
        return out;
    };
    EXPECT_TRUE(eventually([&] { return download_states().size() >= 2; })) << s.output();
    EXPECT_EQ(download_states(), (std::vector<bool>{true, false})) << s.output();

    auto stopped = s.request("vpn:stop");
    EXPECT_TRUE(stopped["ok"]) << stopped.dump();
}

TEST_F(VpnRuntime, SettingsThatShapeTheConfigurationRestartTheEngine) {
    RUN_AS_USER_OR_RETURN();
    auto& s = open();
    sign_in(s);
    ASSERT_TRUE(start(s)["ok"]);
    const int first = engine_pid();

    auto lang = s.request("settings:set", {{"language", "ru-RU"}});
    ASSERT_TRUE(lang["ok"]) << lang.dump();
    EXPECT_EQ(engine_pid(), first);
    EXPECT_TRUE(pid_alive(first));

    auto changed = s.request("settings:set", {{"mixedPort", port_ + 1}, {"allowLan", true}});
    ASSERT_TRUE(changed["ok"]) << changed.dump() << s.output();
    EXPECT_TRUE(s.log_contains("[vpn] Restarting VPN runtime trigger=settings:set changedFields=[\"allowLan\", \"mixedPort\"]"));
    const int second = engine_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(pid_alive(second));
    EXPECT_FALSE(pid_alive(first));
    EXPECT_EQ(s.request("vpn:getStatus")["data"]["activeMixedPort"], port_ + 1);
    // With LAN sharing on, the engine refuses this machine's addresses as the start listed them.
    EXPECT_EQ(ravu2::singbox::own_address_rule_set_entries(read_text(ravu2::singbox::own_address_rule_set_path(data_dir()))),
              ravu2::singbox::local_interface_addresses());
}

TEST_F(VpnRuntime, PowerResumeReconnectsAndAUserStopEndsTheReconnect) {
    RUN_AS_USER_OR_RETURN();
    // The quick probe for a working network reaches a probe endpoint of the
    // test's own (the build's fixed ones may be held by a running demo).
    const int probe_port = free_tcp_port();
    Listener network(probe_port);
    ASSERT_GE(network.fd, 0);
    const auto clock = dir_ / "clock-offset";
    write_file(clock, "0");
    // The watcher hears of the sleep when it ends (the test clock's file standing
    // in for the system's wake-up signal), not at a tick of its own.
    auto& s = open({{"RAVU2_TEST_CLOCK_FILE", clock.string()},
                    {"RAVU2_RUNTIME_TIMINGS", "resumeTick=600000,reconnectWait=1500"},
                    {"RAVU2_TEST_OVERRIDES",
                     standin_->client_env({{"physicalProbeEndpoints", {"127.0.0.1:" + std::to_string(probe_port)}}})
                         .at("RAVU2_TEST_OVERRIDES")}});
    sign_in(s);
    ASSERT_TRUE(start(s)["ok"]);
    const int first = engine_pid();

    // A sleep of more than 20 s while connected: stop, then a new start.
    write_file(clock, "25000");
    ASSERT_TRUE(eventually([&] { return s.log_contains("[VPN] Reconnected successfully on attempt 1"); },
                           std::chrono::seconds(30)))
        << s.output();
    const int second = engine_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(pid_alive(second));
    EXPECT_TRUE(s.log_contains("event=power.resume"));

    // A second resume; the user stops during the wait before the first attempt.
    write_file(clock, "50000");
    ASSERT_TRUE(eventually([&] { return !pid_alive(second); }, std::chrono::seconds(10)));
    // Refused while the reconnect's own stop still runs, or done in its wait:
    // either way the reconnect must not start the engine again.
    (void)s.request("vpn:stop");
    ASSERT_TRUE(eventually([&] {
        return s.log_contains("[VPN] Reconnect aborted: user initiated a manual operation during sleep wait.");
    }, std::chrono::seconds(10))) << s.output();
    // The reconnect has ended there, without a start.
    EXPECT_EQ(s.request("vpn:getStatus")["data"]["state"], "disconnected");
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(VpnRuntime, SetupStepRepairsInNormalModeOnly) {
    RUN_AS_USER_OR_RETURN();
    const auto autostart = home_.path() / ".config/autostart";
    const auto stale = data_dir() / "sing-box/2001-01-01";
    auto prepare = [&] {
        fs::create_directories(autostart);
        write_file(autostart / "ravu.desktop", "[Desktop Entry]\n");
        write_file(autostart / "ravu-desktop.desktop", "[Desktop Entry]\n");
        write_file(autostart / "other.desktop", "[Desktop Entry]\n");
        fs::create_directories(stale);
    };

    // Smoke mode: the legacy entries go, the system repairs are skipped, the
    // program ends by itself.
    prepare();
    RunOptions opts;
    opts.env = isolated_env(home_.path());
    for (auto& [k, v] : env()) opts.env[k] = v;
    opts.env["MIRQ_STARTUP_SMOKE_TEST"] = "1";
    opts.env["MIRQ_STARTUP_SMOKE_MARKER"] = (dir_ / "marker/phase.json").string();
    opts.input = "";  // never read: the program ends on its own
    opts.timeout = std::chrono::seconds(30);
    Child smoke({headless_path().string(), "session"}, opts);
    ASSERT_TRUE(eventually([&] { return !smoke.running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(json::parse(read_text(dir_ / "marker/phase.json"))["phase"], "setup-complete");
    EXPECT_FALSE(fs::exists(autostart / "ravu.desktop"));
    EXPECT_FALSE(fs::exists(autostart / "ravu-desktop.desktop"));
    EXPECT_TRUE(fs::exists(autostart / "other.desktop"));
    EXPECT_TRUE(fs::exists(stale));

    // Normal mode: stale versions removed, templates copied, heartbeat started.
    prepare();
    auto& s = open();
    ASSERT_TRUE(s.request("auth:login", {{"email", email_}, {"password", password_}})["ok"]);
    EXPECT_FALSE(fs::exists(autostart / "ravu.desktop"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(eventually([&] {
        for (auto& e : fs::recursive_directory_iterator(data_dir() / "sing-box"))
            if (e.path().filename() == "templatejsons") return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return !standin_->requests_for("report").empty(); }, std::chrono::seconds(15)));
}

TEST_F(VpnRuntimeTun, TunDeviceInsideTheNamespaceCarriesTraffic) {
    // Sign in and choose TUN mode outside the namespace (the stand-in is on the
    // machine's loopback); the start itself runs inside it.
    {
        auto& s = open();
        sign_in(s, "tun");
        if (HasFatalFailure()) return;
        s.close();
    }
    ASSERT_EQ(ns_links().find("ravu2-tun"), std::string::npos);
    session_ = std::make_unique<RuntimeSession>(home_.path(), env(), ns_->exec());
    auto& s = *session_;
    auto r = start(s);
    ASSERT_TRUE(r["ok"]) << r.dump() << s.output();
    EXPECT_EQ(r["data"]["state"], "connected");
    EXPECT_NE(ns_links().find("ravu2-tun"), std::string::npos) << ns_links();
    // The machine's own links are untouched.
    EXPECT_EQ(run({"ip", "-o", "link", "show"}).out.find("ravu2-tun"), std::string::npos);

    auto got = run(ns_->exec({"curl", "-s", "--max-time", "10", web_url()}));
    EXPECT_EQ(got.out, "hello through the tunnel") << got.err;
    EXPECT_TRUE(eventually([&] {
        return s.log_contains("inbound/tun") && s.log_contains(web_target());
    }, std::chrono::seconds(5))) << s.output();
    EXPECT_TRUE(eventually([&] { return node_->output().find("inbound connection to " + web_target()) != std::string::npos; }))
        << node_->output();

    auto stopped = s.request("vpn:stop");
    ASSERT_TRUE(stopped["ok"]) << stopped.dump();
    EXPECT_TRUE(eventually([&] { return ns_links().find("ravu2-tun") == std::string::npos; }, std::chrono::seconds(5)))
        << ns_links();
    EXPECT_FALSE(fs::exists(pid_file()));
}

// The recovery watchdog: a new address on the namespace's link is a network
// change; the probes through the engine then fail (nothing answers the
// build's connectivity address behind the node), so the runtime is restarted
// as one operation.
TEST_F(VpnRuntimeTun, WatchdogRestartsTheRuntimeAfterANetworkChange) {
    auto* session = connect_with_fast_watchdog();
    if (!session) return;
    auto& s = *session;
    const int first = engine_pid();
    // The watchdog takes its baseline first.
    ASSERT_TRUE(eventually([&] { return s.log_contains("[vpn] TUN watchdog started; network environment baseline taken"); },
                           std::chrono::seconds(30)))
        << s.output();
    ns_->ip({"addr", "add", "10.231.78.2/24", "dev", link_});
    ASSERT_TRUE(eventually([&] { return s.log_contains("[vpn] TUN watchdog restarted runtime after connectivity loss"); },
                           std::chrono::seconds(30)))
        << s.output();
    EXPECT_TRUE(s.log_contains("TUN watchdog detected a physical network environment change"));
    EXPECT_TRUE(s.log_contains("consecutive failed probes, restarting runtime (attempt 1)"));
    EXPECT_TRUE(s.log_contains("[vpn] operation=restart"));
    const int second = engine_pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(pid_alive(second));
    EXPECT_EQ(s.request("vpn:getStatus")["data"]["state"], "connected");
    ASSERT_TRUE(s.request("vpn:stop")["ok"]);
}

// Recovery that never brings the probes back: each network change restarts the
// runtime, and the fourth confirmed loss gives up, leaving the engine running
// and a status error the pages word by its code, the attempts kept as data.
TEST_F(VpnRuntimeTun, WatchdogGivesUpAfterThreeRestartsWithACodedStatusError) {
    auto* session = connect_with_fast_watchdog(true);
    if (!session) return;
    auto& s = *session;
    auto seen = [&s](const std::string& text) {
        const auto out = s.output();
        std::size_t n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    for (std::size_t change = 1; change <= 4; ++change) {
        // Each runtime's watchdog takes its own baseline before the change.
        ASSERT_TRUE(eventually([&] { return seen("TUN watchdog started; network environment baseline taken") == change; },
                               std::chrono::seconds(30)))
            << s.output();
        ns_->ip({"addr", "add", "10.231.78." + std::to_string(1 + change) + "/24", "dev", link_});
        const std::string outcome = change <= 3 ? "[vpn] TUN watchdog restarted runtime after connectivity loss"
                                                : "[vpn] TUN watchdog giving up after 3 consecutive recovery attempts";
        ASSERT_TRUE(eventually([&] { return seen(outcome) == (change <= 3 ? change : 1); }, std::chrono::seconds(30)))
            << s.output();
    }
    // The status event of the give-up (a later "vpn:getStatus" finds the engine answering and says "connected").
    json status;
    for (auto& event : s.events("vpn:onStatus"))
        if (event["state"] == "error") status = event;
    ASSERT_TRUE(status.is_object()) << s.output();
    EXPECT_EQ(status["detail"],
              "TUN tunnel lost real connectivity and automatic recovery failed repeatedly; please reconnect manually");
    EXPECT_EQ(status["errorCode"], "TUN_RECOVERY_FAILED") << status.dump();
    EXPECT_EQ(status["errorDetails"], json({{"attempts", 3}})) << status.dump();
    EXPECT_TRUE(pid_alive(engine_pid())) << "the engine is left running";
    // With it its LAN address follower: an address this machine gains now still
    // reaches the rule set the engine's LAN sharing guard reads.
    ns_->ip({"addr", "add", "10.231.79.5/24", "dev", link_});
    const fs::path own = ravu2::singbox::own_address_rule_set_path(data_dir());
    EXPECT_TRUE(eventually([&] { return read_text(own).find("\"10.231.79.5/32\"") != std::string::npos; },
                           std::chrono::seconds(30)))
        << read_text(own);
    ASSERT_TRUE(s.request("vpn:stop")["ok"]);
}

// The media-unlock check and the desktop-following trace while connected in
// system-proxy mode: every request the probed sites see came through the
// client's engine and the node server.
TEST_F(VpnRuntime, ChecksWhileConnectedGoThroughTheEngineAndTheNode) {
    RUN_AS_USER_OR_RETURN();
    ProbeSites sites;
    sites.all_open();
    // The sites are named "localhost" on the node's side, so the engine routes them to the node.
    auto& s = open({{"RAVU2_TEST_OVERRIDES", standin_->client_env(sites.overrides("localhost")).at("RAVU2_TEST_OVERRIDES")}});
    sign_in(s);
    // The mainland template sends the Chinese sites direct by design; this
    // region's template sends every probed site to the node.
    ASSERT_TRUE(s.request("settings:set", {{"usageRegion", "other"}})["ok"]);
    auto started = start(s);
    ASSERT_TRUE(started["ok"]) << started.dump() << s.output();
    sites.clear_log();

    const std::string via_node = "inbound connection to localhost:" + std::to_string(sites.port());
    auto node_count = [&] {
        const auto out = node_->output();
        std::size_t n = 0;
        for (auto at = out.find(via_node); at != std::string::npos; at = out.find(via_node, at + 1)) ++n;
        return n;
    };
    auto r = s.request("checker:checkMediaUnlock");
    ASSERT_TRUE(r["ok"]) << r.dump();
    EXPECT_EQ(r["data"]["isProxy"], true);
    ASSERT_EQ(r["data"]["items"].size(), 26u);
    for (const auto& item : r["data"]["items"]) EXPECT_EQ(item["status"], "unlocked") << item.dump();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "client:\n" << s.output() << "\nnode:\n" << node_->output();
    const auto requests = sites.log().size();
    EXPECT_GE(requests, 30u);
    EXPECT_TRUE(eventually([&] { return node_count() == requests; })) << node_count() << " of " << requests;

    // The trace follows the desktop's proxy, which the engine set to itself.
    auto trace = s.request("checker:trace", {{"url", "https://claude.ai/cdn-cgi/trace"}});
    ASSERT_TRUE(trace["ok"]) << trace.dump();
    EXPECT_EQ(trace["data"]["loc"], "US");
    EXPECT_TRUE(eventually([&] { return node_count() == requests + 1; })) << node_count();
    EXPECT_EQ(sites.log().size(), requests + 1);
}

// The redacted export of the running configuration and the diagnostics archive
// while connected: no credential of the account or the node reaches either file.
TEST_F(VpnRuntime, DiagnosticExportsCarryNoCredential) {
    RUN_AS_USER_OR_RETURN();
    const fs::path desktop = home_.path() / "Desktop";
    fs::create_directories(desktop);
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(cfg, nullptr);
    write_file(fs::path(cfg) / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop.string() + "\"\n");
    // The user's own rules of every kind, words of which also stand in the logs.
    const std::vector<std::string> rule_values = {"api.example.org", "example.net", "google", "googlevideo",
                                                  "198.51.100.0/24"};
    write_file(data_dir() / "sing-box/rules/proxy.txt",
               "domain:api.example.org\nsuffix:example.net\nkeyword:google\nkeyword:googlevideo\ncidr:198.51.100.0/24\n");
    const std::string ordinary = "resolved www.google.com and googlevideo.com for the demo";
    write_file(data_dir() / "logs/seeded.log", ordinary + "\n");
    auto& s = open();
    sign_in(s);
    ASSERT_TRUE(s.request("settings:set", {{"customRulesEnabled", true}})["ok"]);

    const json off = s.request("app:exportLiveConfig");
    EXPECT_EQ(off["error"]["code"], "LIVE_CONFIG_EXPORT_FAILED");
    EXPECT_EQ(off["error"]["message"],
              "No active VPN runtime is currently connected. Please connect VPN before exporting live config.");
    EXPECT_EQ(off["error"]["details"], (json{{"reason", "notConnected"}}));
    EXPECT_TRUE(fs::is_empty(desktop));

    ASSERT_TRUE(start(s)["ok"]) << s.output();
    const json exported = s.request("app:exportLiveConfig");
    ASSERT_EQ(exported["ok"], true) << exported.dump();
    const std::string text = read_text(exported["data"]["path"].get<std::string>());
    EXPECT_EQ(text.find(kPackageUuid), std::string::npos);
    EXPECT_EQ(text.find(password_), std::string::npos);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["_diagnosticMetadata"]["mixedPort"], port_);
    EXPECT_EQ(doc["_diagnosticMetadata"]["redacted"], true);
    std::string node_password;
    for (const auto& o : doc["outbounds"])
        if (o.value("type", "") == "shadowsocks") node_password = o.value("password", "");
    EXPECT_EQ(node_password.rfind("<secret-", 0), 0u) << text;
    for (const auto& v : rule_values) EXPECT_NE(text.find("\"" + v + "\""), std::string::npos) << v;
    EXPECT_EQ(s.request("app:getDiagnosticCapabilities")["data"], (json{{"canExportUnredactedLiveConfig", false}}));

    const json archive = s.request("app:exportDiagnosticLogs");
    ASSERT_EQ(archive["ok"], true) << archive.dump();
    const std::string all = run({"unzip", "-p", archive["data"]["path"].get<std::string>()}).out;
    EXPECT_NE(all.find("diagnostic log export"), std::string::npos);
    for (const std::string& secret : {kPackageUuid, password_, email_}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_NE(all.find(ordinary), std::string::npos);
    ASSERT_TRUE(s.request("vpn:stop")["ok"]);
}

namespace {

// After a real sign-in and start: the application's folders are owner-only,
// those an earlier version made 0755 too, and so are the files that hold its
// records, keys, logs and process ids.
TEST_F(VpnRuntime, OwnFoldersAndFilesAreOwnerOnly) {
    RUN_AS_USER_OR_RETURN();
    const fs::path cache = home_.path() / ".cache/com.ravu2.desktop";
    // Folders as an earlier version left them.
    fs::create_directories(data_dir());
    fs::create_directories(cache);
    fs::permissions(data_dir(), fs::perms(0755));
    fs::permissions(cache, fs::perms(0755));
    auto& s = open();
    sign_in(s);
    ASSERT_TRUE(start(s)["ok"]) << s.output();
    const fs::path d = data_dir();
    struct Expect {
        fs::path path;
        unsigned mode;
    };
    const std::vector<Expect> table = {
        {d, 0700},
        {cache, 0700},
        {d / "logs", 0700},
        {d / "runtime", 0700},
        {d / "sing-box", 0700},
        {d / "sing-box/rules", 0700},
        {d / "sing-box/cache", 0700},
        {d / ".store.key", 0600},
        {d / "secure-store.json", 0600},
        {d / "credential-store.json", 0600},
        {d / "login-cache.json", 0600},
        {d / "logs/ravu2.log", 0600},
        {d / "runtime/linux-sing-box.pid", 0600},
        {d / "runtime/linux-sing-box.identity", 0600},
        {d / "runtime/system-proxy-guard.json", 0600},
        {d / "runtime/instance.lock", 0600},
    };
    for (const auto& e : table) {
        struct stat st{};
        ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    // Every folder the client made below its own is owner-only too.
    for (auto& e : fs::recursive_directory_iterator(d)) {
        if (e.is_directory() && !e.is_symlink()) {
            EXPECT_EQ(static_cast<unsigned>(fs::status(e.path()).permissions()) & 0777, 0700u) << e.path();
        }
    }
    ASSERT_TRUE(s.request("vpn:stop")["ok"]);
}

}  // namespace
