// LAN sharing: a device on the network may use the local proxy, but never to reach
// this machine's own services. Two network namespaces made by the test stand for
// the machine ("host") and a device on its network ("peer"), joined by a veth pair;
// the machine's own namespace gets no test address. The real engine runs the
// rendered configuration inside "host", which has web servers on its loopback and
// on addresses the peer has no route to.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "render_fixtures.hpp"
#include "support/engine.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Ports inside the test's own namespaces: nothing else listens there.
constexpr int kMixedPort = 20808, kLoopbackWeb = 8081, kOwnWeb = 8082, kPeerWeb = 8083, kDnsPort = 5353;
const std::string kHostIp = "10.231.88.1", kPeerIp = "10.231.88.2";
const std::string kUnroutedIp = "10.231.99.1", kLinkLocalIp = "169.254.77.1";  // the host's, with no route from the peer

class LanSharing : public ::testing::Test {
protected:
    std::optional<TestNetns> host_, peer_;
    TempDir dir_{"ravu2-lan"};
    std::vector<std::unique_ptr<Child>> children_;
    std::unique_ptr<EngineInstance> engine_;
    std::string config_text_;

    void web(const TestNetns& ns, const std::string& bind, int port, const std::string& body) {
        const fs::path root = dir_ / ("www-" + std::to_string(port));
        write_file(root / "page", body);
        RunOptions opts;
        opts.cwd = root.string();
        children_.push_back(std::make_unique<Child>(ns.exec({"python3", "-m", "http.server", "--bind", bind, std::to_string(port)}), opts));
    }

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the LAN sharing test needs root to create its network namespaces";
        host_.emplace("rv2lanh");
        peer_.emplace("rv2lanp");
        join_by_veth({*host_, "lan0", kHostIp + "/24"}, {*peer_, "lan0", kPeerIp + "/24"});
        host_->ip({"addr", "add", kUnroutedIp + "/32", "dev", "lo"});
        host_->ip({"addr", "add", kLinkLocalIp + "/16", "dev", "lo"});

        web(*host_, "127.0.0.1", kLoopbackWeb, "loopback-only service");
        web(*host_, "0.0.0.0", kOwnWeb, "service on the host's own addresses");
        web(*peer_, kPeerIp, kPeerWeb, "page on the network");
        children_.push_back(std::make_unique<Child>(host_->exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                                "--no-hosts", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                                                                "--port=" + std::to_string(kDnsPort), "--address=/loop.test/127.0.0.1",
                                                                "--address=/localhost/127.0.0.1",  // as a system resolver answers
                                                                "--address=/peer.test/" + kPeerIp})));

        // The rendered configuration as a start writes it, with LAN sharing on.
        fs::create_directories(dir_ / "data/sing-box/cache");
        json tmpl = shipped_template("other");
        json inbounds = json::array();
        for (const auto& i : tmpl["inbounds"])
            if (i["type"] != "tun") inbounds.push_back(i);  // no TUN device: the mixed inbound is the subject
        tmpl["inbounds"] = inbounds;
        singbox::RenderSettings settings;
        settings.proxy_mode = "tun";
        settings.allow_lan = true;
        settings.mixed_port = kMixedPort;
        settings.custom_direct_dns = "127.0.0.1:" + std::to_string(kDnsPort);
        singbox::RenderSelection selection;
        selection.node_id = "node";
        auto options = test_options(dir_ / "data");
        options.local_addresses = {kHostIp + "/32", kUnroutedIp + "/32", kLinkLocalIp + "/32"};
        auto r = singbox::render_runtime_config_from_template(login_with_nodes(json::array({node("node", "socks", {{"client_port", 1080}})})),
                                                              settings, selection, tmpl, options);
        ASSERT_TRUE(r && *r) << (r ? "no package" : r.error().message);
        config_text_ = (*r)->config_text;
        ASSERT_EQ(engine_check(config_text_), "");
        engine_ = std::make_unique<EngineInstance>(config_text_, host_->exec());
        ASSERT_TRUE(wait_until([&] { return fetch(*peer_, http_connect(), kPeerIp, kPeerWeb).exit_code == 0; })) << engine_->output();
    }
    void TearDown() override {
        engine_.reset();
        children_.clear();
        peer_.reset();
        host_.reset();
    }

    static std::vector<std::string> http_connect(const std::string& proxy_ip = kHostIp) {
        return {"--proxytunnel", "--proxy", "http://" + proxy_ip + ":" + std::to_string(kMixedPort)};
    }
    static std::vector<std::string> socks5h(const std::string& proxy_ip = kHostIp) {
        return {"--socks5-hostname", proxy_ip + ":" + std::to_string(kMixedPort)};
    }
    RunResult fetch(const TestNetns& ns, std::vector<std::string> proxy, const std::string& host, int port) const {
        std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "10", "--noproxy", ""};
        argv.insert(argv.end(), proxy.begin(), proxy.end());
        argv.push_back("http://" + host + ":" + std::to_string(port) + "/page");
        return run(ns.exec(argv));
    }
};

}  // namespace

TEST_F(LanSharing, PeersReachTheNetworkButNeverThisMachinesOwnServices) {
    struct Target {
        std::string host;
        int port;
    };
    // By address, by the names for this machine, and by a name the engine resolves to loopback.
    const Target refused[] = {{"127.0.0.1", kLoopbackWeb}, {"localhost", kLoopbackWeb},   {"app.localhost", kLoopbackWeb},
                              {"0.0.0.0", kLoopbackWeb},   {"[::ffff:127.0.0.1]", kLoopbackWeb}, {"loop.test", kLoopbackWeb},
                              {kHostIp, kOwnWeb},          {kUnroutedIp, kOwnWeb},         {kLinkLocalIp, kOwnWeb}};
    const Target allowed[] = {{kPeerIp, kPeerWeb}, {"peer.test", kPeerWeb}};
    for (const auto& [style, proxy] : {std::pair{"HTTP CONNECT", http_connect()}, {"socks5h", socks5h()}}) {
        for (const auto& t : refused) {
            auto r = fetch(*peer_, proxy, t.host, t.port);
            EXPECT_NE(r.exit_code, 0) << style << " " << t.host << ": " << r.out;
            EXPECT_EQ(r.out, "") << style << " " << t.host;
        }
        for (const auto& t : allowed) {
            auto r = fetch(*peer_, proxy, t.host, t.port);
            EXPECT_EQ(r.out, "page on the network") << style << " " << t.host << ": " << r.err;
        }
        // Programs on the machine itself keep reaching its loopback services.
        auto own = fetch(*host_, proxy == http_connect() ? http_connect("127.0.0.1") : socks5h("127.0.0.1"), "127.0.0.1", kLoopbackWeb);
        EXPECT_EQ(own.out, "loopback-only service") << style << ": " << own.err;
    }
    // Without the proxy the peer has no way to those services at all.
    EXPECT_NE(fetch(*peer_, {}, kUnroutedIp, kOwnWeb).exit_code, 0);
}

TEST(LanSharingRender, TheGuardNamesTheMixedInboundAndThisMachinesAddresses) {
    const auto own = singbox::local_interface_addresses();
    for (const auto& [name, address] : ip_ipv4_listing({"ip", "-4", "-o", "addr", "show", "scope", "global"}))
        EXPECT_NE(std::find(own.begin(), own.end(), address + "/32"), own.end()) << name << " " << address;
    EXPECT_EQ(std::find(own.begin(), own.end(), "127.0.0.1/32"), own.end());

    json doc{{"inbounds", json::array({{{"type", "mixed"}, {"tag", "lan-in"}}})}, {"route", {{"rules", json::array({{{"action", "sniff"}}})}}}};
    singbox::apply_lan_sharing_guard(doc, {"192.0.2.7/32", "192.0.2.7/32"});
    const json& rules = doc["route"]["rules"];
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0], rules[2]);
    EXPECT_EQ(rules[0]["action"], "reject");
    EXPECT_EQ(rules[1]["action"], "resolve");
    EXPECT_EQ(rules[3]["action"], "sniff");
    const json& parts = rules[0]["rules"];
    EXPECT_EQ(parts[0]["inbound"], json::array({"lan-in"}));
    EXPECT_EQ(parts[1]["invert"], true);
    for (const auto& list : {parts[1]["source_ip_cidr"], parts[2]["ip_cidr"]}) {
        EXPECT_EQ(std::count(list.begin(), list.end(), "192.0.2.7/32"), 1);
        EXPECT_EQ(std::count(list.begin(), list.end(), "127.0.0.0/8"), 1);
    }
}
