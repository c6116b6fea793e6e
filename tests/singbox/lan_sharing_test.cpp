// LAN sharing: a device on the network may use the local proxy, but never to reach
// this machine's own services. Two network namespaces made by the test stand for
// the machine ("host") and a device on its network ("peer"), joined by a veth pair;
// the machine's own namespace gets no test address. The real engine runs the
// rendered configuration inside "host", which has web servers on its loopback and
// on addresses the peer has no route to, and UDP services on all of its addresses;
// the client's follower of the machine's addresses runs inside "host" as well and
// asks the engine, through its control API, whether it took each new list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "render_fixtures.hpp"
#include "core/atomic_file.hpp"
#include "singbox/lan_guard.hpp"
#include "support/engine.hpp"
#include "support/netns.hpp"
#include "support/ports.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Ports inside the test's own namespaces: nothing else listens there.
constexpr int kMixedPort = 20808, kLoopbackWeb = 8081, kOwnWeb = 8082, kPeerWeb = 8083, kLoopbackWeb6 = 8084, kDnsPort = 5353;
constexpr int kOwnUdp = 9091, kPeerUdp = 9092, kControlPort = 16756, kUplinkWeb = 8085;
const std::string kHostIp = "10.231.88.1", kPeerIp = "10.231.88.2";
const std::string kHostIp6 = "fd31:88::1", kPeerIp6 = "fd31:88::2";
const std::string kUnroutedIp = "10.231.99.1", kLinkLocalIp = "169.254.77.1";  // the host's, with no route from the peer
// The host's link to the world in TUN mode, and the far end's address there.
const std::string kHostUplinkIp = "10.231.90.1", kUplinkIp = "10.231.90.2";
// A prefix made the host's as a whole by a local route (AnyIP), and one address in it.
const std::string kAnyIpPrefix = "10.231.66.0/24", kAnyIpAddress = "10.231.66.5";

// An IPv4 address as an IPv4-mapped IPv6 address in hexadecimal groups ("::ffff:a00:1").
std::string mapped_hex(const std::string& ipv4) {
    in_addr a{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &a) != 1) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    char text[32];
    std::snprintf(text, sizeof text, "::ffff:%x:%x", (b[0] << 8) | b[1], (b[2] << 8) | b[3]);
    return text;
}

// A SOCKS5 CONNECT whose destination is sent as a name (address type 3), as a
// client may send any text; then a GET of /page when the proxy grants it.
struct SocksNameReply {
    int code = -1;  // the proxy's reply code; -1 when it closed without one
    std::string body;
};
SocksNameReply socks5_by_name(const std::string& proxy_ip, int proxy_port, const std::string& name, int port) {
    SocksNameReply result;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
    ::inet_pton(AF_INET, proxy_ip.c_str(), &proxy.sin_addr);
    auto send_all = [&](const std::string& bytes) { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); };
    auto read_exactly = [&](std::size_t n) {
        std::string got(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            const ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
            if (r <= 0) return std::optional<std::string>();
            have += static_cast<std::size_t>(r);
        }
        return std::optional<std::string>(got);
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0 && send_all(std::string("\x05\x01\x00", 3))) {
        auto hello = read_exactly(2);
        std::string request("\x05\x01\x00\x03", 4);
        request += static_cast<char>(name.size());
        request += name;
        request += static_cast<char>(port >> 8);
        request += static_cast<char>(port & 0xff);
        if (hello && *hello == std::string("\x05\x00", 2) && send_all(request))
            if (auto head = read_exactly(4)) {
                result.code = static_cast<unsigned char>((*head)[1]);
                const char type = (*head)[3];
                const std::size_t rest = (type == 4 ? 16 : 4) + 2;
                if (result.code == 0 && read_exactly(rest) && send_all("GET /page HTTP/1.0\r\n\r\n")) {
                    std::string reply;
                    char buffer[4096];
                    for (ssize_t r; (r = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(r));
                    if (auto end = reply.find("\r\n\r\n"); end != std::string::npos) result.body = reply.substr(end + 4);
                }
            }
    }
    ::close(fd);
    return result;
}

// A UDP socket bound to `address`:`port` (any family), opened on the calling
// thread's network namespace; closed with the value.
struct UdpSocket {
    int fd = -1;
    UdpSocket(const std::string& address, int port) {
        sockaddr_storage at{};
        socklen_t size = 0;
        if (address.find(':') != std::string::npos) {
            auto& a6 = reinterpret_cast<sockaddr_in6&>(at);
            a6.sin6_family = AF_INET6;
            a6.sin6_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr);
            size = sizeof a6;
        } else {
            auto& a4 = reinterpret_cast<sockaddr_in&>(at);
            a4.sin_family = AF_INET;
            a4.sin_port = htons(static_cast<std::uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &a4.sin_addr);
            size = sizeof a4;
        }
        fd = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (at.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), size) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~UdpSocket() {
        if (fd >= 0) ::close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    // Every datagram waiting now, without waiting for more.
    std::vector<std::string> pending() const {
        std::vector<std::string> got;
        char buffer[2048];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) got.emplace_back(buffer, static_cast<std::size_t>(n));
        return got;
    }
};

// Answers every datagram with the same bytes, on a thread of its own.
class UdpEcho {
public:
    UdpEcho(const TestNetns& ns, const std::string& address, int port) {
        ns.inside([&] { socket_ = std::make_unique<UdpSocket>(address, port); });
        thread_ = std::thread([this] {
            char buffer[2048];
            while (!stop_) {
                pollfd p{socket_->fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_storage from{};
                socklen_t size = sizeof from;
                const ssize_t n = ::recvfrom(socket_->fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
                if (n >= 0) ::sendto(socket_->fd, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return socket_->fd >= 0; }

private:
    std::unique_ptr<UdpSocket> socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A SOCKS5 UDP association through the proxy, from a namespace of the test:
// the control connection, and the local socket its datagrams leave from.
class SocksUdp {
public:
    SocksUdp(const TestNetns& ns, const std::string& proxy_ip, int proxy_port) {
        ns.inside([&] {
            control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            udp_ = std::make_unique<UdpSocket>("0.0.0.0", 0);
        });
        timeval limit{10, 0};
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(udp_->fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in proxy{};
        proxy.sin_family = AF_INET;
        proxy.sin_port = htons(static_cast<std::uint16_t>(proxy_port));
        ::inet_pton(AF_INET, proxy_ip.c_str(), &proxy.sin_addr);
        if (::connect(control_, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) return;
        char reply[64];
        if (::send(control_, "\x05\x01\x00", 3, MSG_NOSIGNAL) != 3 || ::recv(control_, reply, 2, MSG_WAITALL) != 2) return;
        if (::send(control_, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10, MSG_NOSIGNAL) != 10) return;
        // The answer names the relay's address: IPv4 (10 bytes in all) or IPv6 (22).
        if (::recv(control_, reply, 4, MSG_WAITALL) != 4 || reply[1] != 0) return;
        const std::size_t rest = reply[3] == 4 ? 18 : 6;
        if (::recv(control_, reply + 4, rest, MSG_WAITALL) != static_cast<ssize_t>(rest)) return;
        relay_.sin_family = AF_INET;
        relay_.sin_addr = proxy.sin_addr;  // the relay listens on the address the client reached
        std::memcpy(&relay_.sin_port, reply + 4 + rest - 2, 2);
        ready_ = true;
    }
    ~SocksUdp() {
        if (control_ >= 0) ::close(control_);
    }
    bool ready() const { return ready_; }
    // One datagram for `address`:`port` (IPv4 or IPv6 text).
    void send(const std::string& address, int port, const std::string& payload) {
        std::string packet("\x00\x00\x00", 3);
        unsigned char bytes[16];
        if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
            packet += '\x01';
            packet.append(reinterpret_cast<char*>(bytes), 4);
        } else {
            ::inet_pton(AF_INET6, address.c_str(), bytes);
            packet += '\x04';
            packet.append(reinterpret_cast<char*>(bytes), 16);
        }
        packet += static_cast<char>(port >> 8);
        packet += static_cast<char>(port & 0xff);
        packet += payload;
        ::sendto(udp_->fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_);
    }
    // The payload of the next datagram back, without its header; empty when none came.
    std::string receive() {
        char buffer[2048];
        const ssize_t n = ::recv(udp_->fd, buffer, sizeof buffer, 0);
        if (n < 4) return {};
        const std::size_t header = buffer[3] == 4 ? 22 : 10;
        return n > static_cast<ssize_t>(header) ? std::string(buffer + header, static_cast<std::size_t>(n) - header) : std::string();
    }
    // Whether the proxy ended the association (its control connection closed).
    bool ended() {
        char byte;
        return ::recv(control_, &byte, 1, 0) == 0;
    }

private:
    int control_ = -1;
    std::unique_ptr<UdpSocket> udp_;
    sockaddr_in relay_{};
    bool ready_ = false;
};

// The engine's answer for a marker name, asked inside the namespace it runs in.
std::optional<bool> engine_answers_marker(const std::string& marker) {
    httplib::Client api("127.0.0.1", kControlPort);
    api.set_bearer_token_auth("test-secret");
    api.set_connection_timeout(1);
    api.set_read_timeout(2);
    auto res = api.Get("/dns/query?name=" + marker + "&type=A");
    if (!res || res->status != 200) return std::nullopt;
    const json body = json::parse(res->body, nullptr, false);
    if (!body.is_object() || !body.contains("Status")) return std::nullopt;
    return body["Status"] == 0;
}

class LanSharing : public ::testing::Test {
protected:
    std::optional<TestNetns> host_, peer_;
    TempDir dir_{"ravu2-lan"};
    std::vector<std::unique_ptr<Child>> children_;
    std::unique_ptr<EngineInstance> engine_;
    std::string config_text_;
    // The host's UDP services, on every IPv4 and every IPv6 address.
    std::unique_ptr<UdpSocket> own_udp_, own_udp6_;
    std::unique_ptr<UdpEcho> peer_echo_, peer_echo6_;
    // Restarts of the engine by the follower, for an engine that did not take a list.
    std::atomic<int> restarts_{0};
    // The client's follower of the machine's addresses, on a thread inside "host".
    asio::io_context follower_io_;
    std::thread follower_;
    std::atomic<bool> follower_failed_{false};

    void web(const TestNetns& ns, const std::string& bind, int port, const std::string& body) {
        const fs::path root = dir_ / ("www-" + std::to_string(port));
        write_file(root / "page", body);
        RunOptions opts;
        opts.cwd = root.string();
        children_.push_back(std::make_unique<Child>(ns.exec({"python3", "-m", "http.server", "--bind", bind, std::to_string(port)}), opts));
    }

    // How the engine is started inside "host".
    virtual std::vector<std::string> engine_prefix() const { return host_->exec(); }
    // TUN mode: the engine's TUN device takes the host's traffic, and the host
    // reaches the world through a third namespace ("uplink").
    virtual bool tun_mode() const { return false; }
    std::optional<TestNetns> uplink_;

    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the LAN sharing test needs root to create its network namespaces";
        host_.emplace("rv2lanh");
        peer_.emplace("rv2lanp");
        join_by_veth({*host_, "lan0", kHostIp + "/24"}, {*peer_, "lan0", kPeerIp + "/24"});
        host_->ip({"addr", "add", kHostIp6 + "/64", "dev", "lan0", "nodad"});
        peer_->ip({"addr", "add", kPeerIp6 + "/64", "dev", "lan0", "nodad"});
        host_->ip({"addr", "add", kUnroutedIp + "/32", "dev", "lo"});
        host_->ip({"addr", "add", kLinkLocalIp + "/16", "dev", "lo"});
        host_->ip({"route", "add", "local", kAnyIpPrefix, "dev", "lan0"});
        // A default route, as on any machine, gives multicast a way out; and with
        // forwarding on, the host answers its prefix's subnet-router anycast address.
        if (tun_mode()) {
            uplink_.emplace("rv2lanu");
            join_by_veth({*host_, "up0", kHostUplinkIp + "/24"}, {*uplink_, "up0", kUplinkIp + "/24"});
            host_->ip({"route", "add", "default", "via", kUplinkIp});
            web(*uplink_, kUplinkIp, kUplinkWeb, "page beyond the machine");
            // A resolver on the LAN, as a home router runs one.
            children_.push_back(std::make_unique<Child>(peer_->exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                                    "--no-hosts", "--pid-file=", "--bind-interfaces", "--listen-address=" + kPeerIp,
                                                                    "--port=53", "--address=/which.test/10.0.0.1"})));
        } else {
            host_->ip({"route", "add", "default", "via", kPeerIp});
        }
        host_->ip({"-6", "route", "add", "default", "via", kPeerIp6});
        ASSERT_EQ(run(host_->exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"})).exit_code, 0);
        host_->inside([&] {
            own_udp_ = std::make_unique<UdpSocket>("0.0.0.0", kOwnUdp);
            own_udp6_ = std::make_unique<UdpSocket>("::", kOwnUdp);
        });
        ASSERT_GE(own_udp_->fd, 0);
        ASSERT_GE(own_udp6_->fd, 0);
        peer_echo_ = std::make_unique<UdpEcho>(*peer_, kPeerIp, kPeerUdp);
        peer_echo6_ = std::make_unique<UdpEcho>(*peer_, kPeerIp6, kPeerUdp);
        ASSERT_TRUE(peer_echo_->ok() && peer_echo6_->ok());

        web(*host_, "127.0.0.1", kLoopbackWeb, "loopback-only service");
        web(*host_, "::1", kLoopbackWeb6, "loopback-only service");
        web(*host_, "::", kOwnWeb, "service on the host's own addresses");  // both families
        web(*peer_, kPeerIp, kPeerWeb, "page on the network");
        children_.push_back(std::make_unique<Child>(host_->exec({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                                                "--no-hosts", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                                                                "--port=" + std::to_string(kDnsPort), "--address=/loop.test/127.0.0.1",
                                                                "--address=/localhost/127.0.0.1",  // as a system resolver answers
                                                                "--address=/mapped.test/::ffff:" + kHostIp, "--address=/own.test/" + kHostIp,
                                                                "--address=/peer.test/" + kPeerIp, "--address=/which.test/10.0.0.2"})));

        // The rendered configuration as a start writes it, with LAN sharing on.
        fs::create_directories(dir_ / "data/sing-box/cache");
        json tmpl = shipped_template("other");
        json inbounds = json::array();
        for (const auto& i : tmpl["inbounds"])
            if (i["type"] != "tun" || tun_mode()) inbounds.push_back(i);  // without TUN mode the mixed inbound is the subject
        tmpl["inbounds"] = inbounds;
        singbox::RenderSettings settings;
        settings.proxy_mode = "tun";
        settings.allow_lan = true;
        settings.mixed_port = kMixedPort;
        settings.custom_direct_dns = "127.0.0.1:" + std::to_string(kDnsPort);
        singbox::RenderSelection selection;
        selection.node_id = "node";
        auto options = test_options(dir_ / "data");
        auto r = singbox::render_runtime_config_from_template(login_with_nodes(json::array({node("node", "socks", {{"client_port", 1080}})})),
                                                              settings, selection, tmpl, options);
        ASSERT_TRUE(r && *r) << (r ? "no package" : r.error().message);
        config_text_ = (*r)->config_text;

        // As a start does: the machine's addresses are written before the engine
        // starts, and followed while it runs. Only the kernel's reports wake the
        // follower here; its periodic re-read is far beyond any wait below.
        const fs::path own = singbox::own_address_rule_set_path(dir_ / "data");
        std::expected<bool, std::string> written = false;
        host_->inside([&] {
            written = singbox::write_own_address_rule_set(own, singbox::local_interface_addresses(), singbox::new_own_address_marker());
        });
        ASSERT_TRUE(written) << written.error();
        ASSERT_EQ(engine_check(config_text_), "");
        engine_ = std::make_unique<EngineInstance>(config_text_, engine_prefix());
        ASSERT_TRUE(wait_until([&] { return fetch(*peer_, http_connect(), kPeerIp, kPeerWeb).exit_code == 0; })) << engine_->output();
        follower_ = std::thread([this, own] {
            try {
                host_->inside([&] {
                    singbox::OwnAddressFollowing f;
                    f.file = own;
                    f.list = singbox::local_interface_addresses;
                    f.keep_going = [] { return true; };
                    f.engine_holds = [](std::string marker) -> Task<std::optional<bool>> { co_return engine_answers_marker(marker); };
                    // As the client restarts its engine: the new one reads the file as it starts.
                    f.reapply = [this] {
                        engine_.reset();
                        engine_ = std::make_unique<EngineInstance>(config_text_, engine_prefix());
                        ++restarts_;
                    };
                    f.timings = {std::chrono::milliseconds(100), std::chrono::hours(1)};
                    asio::co_spawn(follower_io_, singbox::follow_own_addresses(std::move(f)), asio::detached);
                    follower_io_.run();
                });
            } catch (...) {
                follower_failed_ = true;
            }
        });
        // Every service a refusal below keeps the peer from is up.
        for (const auto& [address, port] : {std::pair{std::string("127.0.0.1"), kLoopbackWeb}, {"[::1]", kLoopbackWeb6}, {kHostIp, kOwnWeb},
                                            {"[" + kHostIp6 + "]", kOwnWeb}, {kUnroutedIp, kOwnWeb}, {kAnyIpAddress, kOwnWeb}})
            ASSERT_TRUE(wait_until([&] { return fetch(*host_, {}, address, port).exit_code == 0; })) << address;
    }
    void TearDown() override {
        follower_io_.stop();
        if (follower_.joinable()) follower_.join();
        EXPECT_FALSE(follower_failed_);
        engine_.reset();
        children_.clear();
        peer_echo_.reset();
        peer_echo6_.reset();
        peer_.reset();
        uplink_.reset();
        host_.reset();
    }

    static std::vector<std::string> http_connect(const std::string& proxy_ip = kHostIp) {
        return {"--proxytunnel", "--proxy", "http://" + proxy_ip + ":" + std::to_string(kMixedPort)};
    }
    static std::vector<std::string> socks5h(const std::string& proxy_ip = kHostIp) {
        return {"--socks5-hostname", proxy_ip + ":" + std::to_string(kMixedPort)};
    }
    // Every way the mixed inbound takes a request: HTTP CONNECT, a forwarded HTTP
    // request, SOCKS5 and SOCKS4a with the name resolved by the proxy.
    struct Style {
        std::string name;
        std::vector<std::string> args;
    };
    static std::vector<Style> proxy_styles(const std::string& proxy_ip = kHostIp) {
        const std::string at = proxy_ip + ":" + std::to_string(kMixedPort);
        return {{"HTTP CONNECT", http_connect(proxy_ip)},
                {"HTTP forward", {"--proxy", "http://" + at}},
                {"socks5h", socks5h(proxy_ip)},
                {"socks4a", {"--socks4a", at}}};
    }
    // Addresses the host gains while the engine runs, each made by an `ip` run
    // there: live at once for the peer, refused through the proxy within seconds.
    struct Gained {
        std::vector<std::string> ip;  // on the host's side
        std::string host;             // as a URL names it
        std::string peer_route;       // a prefix the peer needs a route to, if any
    };
    void expect_gained_refused(const std::vector<Gained>& gained) {
        for (const auto& g : gained) {
            host_->ip(g.ip);
            if (!g.peer_route.empty()) peer_->ip({"route", "add", g.peer_route, "via", kHostIp});
            ASSERT_TRUE(wait_until([&] { return fetch(*peer_, {}, g.host, kOwnWeb).out == "service on the host's own addresses"; },
                                   std::chrono::seconds(10)))
                << g.host;
            // Refused by a proxy that serves: one that is restarting refuses everything.
            for (const auto& [style, proxy] : proxy_styles()) {
                const bool refused = wait_until(
                    [&] {
                        return fetch(*peer_, proxy, g.host, kOwnWeb).out.empty() &&
                               fetch(*peer_, proxy, kPeerIp, kPeerWeb).out == "page on the network";
                    },
                    std::chrono::seconds(10));
                EXPECT_TRUE(refused) << style << " " << g.host << " is still reachable through the proxy, or nothing is";
            }
        }
    }

    RunResult fetch(const TestNetns& ns, std::vector<std::string> proxy, const std::string& host, int port) const {
        std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail", "--max-time", "10", "--noproxy", ""};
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
    // By address, by the names for this machine, by names the engine resolves to
    // loopback or to an own address, and by an IPv4-mapped form of an own
    // address, written out or as the name's only (AAAA) answer.
    const Target refused[] = {{"127.0.0.1", kLoopbackWeb},
                              {"localhost", kLoopbackWeb},
                              {"app.localhost", kLoopbackWeb},
                              {"0.0.0.0", kLoopbackWeb},
                              {"[::ffff:127.0.0.1]", kLoopbackWeb},
                              {"loop.test", kLoopbackWeb},
                              {"[::1]", kLoopbackWeb6},
                              {kHostIp, kOwnWeb},
                              {"own.test", kOwnWeb},
                              {"[" + kHostIp6 + "]", kOwnWeb},
                              {kUnroutedIp, kOwnWeb},
                              {kLinkLocalIp, kOwnWeb},
                              {kAnyIpAddress, kOwnWeb},
                              {"[::ffff:" + kHostIp + "]", kOwnWeb},
                              {"mapped.test", kOwnWeb}};
    const Target allowed[] = {{kPeerIp, kPeerWeb}, {"peer.test", kPeerWeb}};
    const auto styles = proxy_styles(), from_this_machine = proxy_styles("127.0.0.1");
    for (std::size_t i = 0; i < styles.size(); ++i) {
        const auto& [style, proxy] = styles[i];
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
        auto own = fetch(*host_, from_this_machine[i].args, "127.0.0.1", kLoopbackWeb);
        EXPECT_EQ(own.out, "loopback-only service") << style << ": " << own.err;
        // So do those that reach the proxy on one of the machine's own addresses.
        auto by_lan_address = fetch(*host_, proxy, kHostIp, kOwnWeb);
        EXPECT_EQ(by_lan_address.out, "service on the host's own addresses") << style << ": " << by_lan_address.err;
    }
    // Without the proxy the peer has no way to those services at all.
    EXPECT_NE(fetch(*peer_, {}, kUnroutedIp, kOwnWeb).exit_code, 0);
}

TEST_F(LanSharing, AnIpv4MappedOwnAddressSentAsASocksNameIsRefused) {
    // A SOCKS5 client may put any text in the name field; the engine takes these
    // as IPv6 addresses, each of them one of this machine's IPv4 addresses.
    const std::string mapped_names[] = {"::ffff:" + kHostIp, mapped_hex(kHostIp), "0:0:0:0:0:ffff:" + kHostIp,
                                        "[::ffff:" + kHostIp + "]", "::ffff:" + kUnroutedIp, "::ffff:127.0.0.1"};
    for (const auto& name : mapped_names) {
        SocksNameReply r;
        peer_->inside([&] { r = socks5_by_name(kHostIp, kMixedPort, name, kOwnWeb); });
        EXPECT_NE(r.code, 0) << name << ": " << r.body;
        EXPECT_EQ(r.body, "") << name;
    }
    // The same client reaches the network through a name.
    SocksNameReply network;
    peer_->inside([&] { network = socks5_by_name(kHostIp, kMixedPort, "peer.test", kPeerWeb); });
    EXPECT_EQ(network.code, 0);
    EXPECT_EQ(network.body, "page on the network");
}

TEST_F(LanSharing, AnAddressGainedWhileConnectedIsRefusedWithinSeconds) {
    expect_gained_refused({{{"addr", "add", "10.231.88.7/24", "dev", "lan0"}, "10.231.88.7"},
                           {{"addr", "add", "fd31:88::7/64", "dev", "lan0", "nodad"}, "[fd31:88::7]"},
                           // A whole prefix made this machine's by a local route.
                           {{"route", "add", "local", "10.231.67.0/24", "dev", "lan0"}, "10.231.67.9", "10.231.67.0/24"}});
    EXPECT_EQ(restarts_, 0) << "the engine took every list without a restart";
}

TEST_F(LanSharing, AnAddressGainedAfterTheListsFolderWasReplacedIsRefused) {
    // A backup restore or a sync tool puts another folder in place of the one
    // the engine watches, with the files it had.
    const fs::path folder = dir_ / "data" / "sing-box", old = dir_ / "data" / "sing-box.old";
    fs::rename(folder, old);
    fs::copy(old, folder, fs::copy_options::recursive);
    expect_gained_refused({{{"addr", "add", "10.231.88.7/24", "dev", "lan0"}, "10.231.88.7"}});
    EXPECT_GE(restarts_, 1);
}

TEST_F(LanSharing, EveryDatagramOfAPeersUdpAssociationMeetsTheGuard) {
    // A first datagram to a host on the network, then one to this machine: the
    // association stays with its first destination, which gets both, and none
    // reaches the host's own UDP services.
    struct Case {
        std::string first, own;
    };
    const Case cases[] = {{kPeerIp, kHostIp}, {kPeerIp, kUnroutedIp}, {kPeerIp, kAnyIpAddress},
                          {kPeerIp, "127.0.0.1"}, {kPeerIp6, kHostIp6}, {kPeerIp6, "::1"}};
    for (const auto& c : cases) {
        SocksUdp udp(*peer_, kHostIp, kMixedPort);
        ASSERT_TRUE(udp.ready()) << c.own;
        udp.send(c.first, kPeerUdp, "first");
        EXPECT_EQ(udp.receive(), "first") << c.first;
        udp.send(c.own, kOwnUdp, "for this machine");
        udp.send(c.first, kPeerUdp, "last");
        std::vector<std::string> back;
        for (std::string got; back.size() < 2 && !(got = udp.receive()).empty();) back.push_back(got);
        EXPECT_EQ(back, (std::vector<std::string>{"for this machine", "last"})) << c.own;
        EXPECT_EQ(own_udp_->pending(), std::vector<std::string>{}) << c.own;
        EXPECT_EQ(own_udp6_->pending(), std::vector<std::string>{}) << c.own;
    }
    // DNS through the proxy keeps working: the engine answers a query for a name on the network.
    {
        SocksUdp dns(*peer_, kHostIp, kMixedPort);
        ASSERT_TRUE(dns.ready());
        dns.send(kPeerIp, 53, std::string("\x00\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04peer\x04test\x00\x00\x01\x00\x01", 27));
        const std::string answer = dns.receive();
        in_addr peer{};
        ::inet_pton(AF_INET, kPeerIp.c_str(), &peer);
        ASSERT_GE(answer.size(), 4u);
        EXPECT_EQ(answer.substr(answer.size() - 4), std::string(reinterpret_cast<const char*>(&peer), 4));
    }
    // A first datagram to a group or to a broadcast or anycast address of this
    // machine ends the association; the host's services never see it.
    const std::string refused_first[] = {"224.0.0.1", "255.255.255.255", "10.231.88.255", "ff02::1", "ff01::1", "fd31:88::"};
    for (const auto& to : refused_first) {
        SocksUdp udp(*peer_, kHostIp, kMixedPort);
        ASSERT_TRUE(udp.ready()) << to;
        udp.send(to, kOwnUdp, "for everyone");
        EXPECT_TRUE(udp.ended()) << to;
        EXPECT_EQ(own_udp_->pending(), std::vector<std::string>{}) << to;
        EXPECT_EQ(own_udp6_->pending(), std::vector<std::string>{}) << to;
    }
}

// The engine with no inotify instance left to its account: it starts, but
// cannot watch the list's file. Its own user namespace, where the limit is
// none, stands for an account whose instances are all in use.
class LanSharingWithoutFileWatch : public LanSharing {
protected:
    std::vector<std::string> engine_prefix() const override {
        return host_->exec({"unshare", "--user", "--map-root-user", "sh", "-c",
                            "echo 0 > /proc/sys/user/max_inotify_instances && exec \"$@\"", "sh"});
    }
};

TEST_F(LanSharingWithoutFileWatch, AnAddressGainedIsRefusedAfterARestart) {
    ASSERT_TRUE(wait_until([&] {
        return engine_->output().find("watch rule-set file: fswatch: create fsnotify watcher: too many open files") != std::string::npos;
    })) << engine_->output();
    expect_gained_refused({{{"addr", "add", "10.231.88.7/24", "dev", "lan0"}, "10.231.88.7"},
                           {{"addr", "add", "fd31:88::7/64", "dev", "lan0", "nodad"}, "[fd31:88::7]"}});
    EXPECT_GE(restarts_, 1);
}

// TUN mode, the default: the engine's TUN device takes the host's traffic. A
// device on the network is served by the shared proxy (its answers leave by the
// LAN's own link) and reaches a server beyond the machine, never the machine.
class LanSharingInTunMode : public LanSharing {
protected:
    bool tun_mode() const override { return true; }
};

TEST_F(LanSharingInTunMode, PeersReachTheWorldButNeverThisMachine) {
    ASSERT_NE(run(host_->exec({"ip", "-o", "link", "show"})).out.find("ravu2-tun"), std::string::npos) << engine_->output();
    for (const auto& [style, proxy] : proxy_styles()) {
        EXPECT_EQ(fetch(*peer_, proxy, kUplinkIp, kUplinkWeb).out, "page beyond the machine") << style;
        EXPECT_EQ(fetch(*peer_, proxy, kPeerIp, kPeerWeb).out, "page on the network") << style;
        for (const auto& [host, port] : {std::pair{kHostIp, kOwnWeb}, {"127.0.0.1", kLoopbackWeb}, {kHostUplinkIp, kOwnWeb}})
            EXPECT_EQ(fetch(*peer_, proxy, host, port).out, "") << style << " " << host;
    }
    // Datagrams too: the network answers, this machine hears nothing.
    SocksUdp udp(*peer_, kHostIp, kMixedPort);
    ASSERT_TRUE(udp.ready());
    udp.send(kPeerIp, kPeerUdp, "first");
    EXPECT_EQ(udp.receive(), "first");
    udp.send(kHostIp, kOwnUdp, "for this machine");
    udp.send(kPeerIp, kPeerUdp, "last");
    std::vector<std::string> back;
    for (std::string got; back.size() < 2 && !(got = udp.receive()).empty();) back.push_back(got);
    EXPECT_EQ(back, (std::vector<std::string>{"for this machine", "last"}));
    EXPECT_EQ(own_udp_->pending(), std::vector<std::string>{});
    // The host's own DNS query to the resolver on the LAN still enters the
    // tunnel: the engine's DNS answers it, not the LAN's resolver.
    const char* query = R"(import socket, struct, sys
q = struct.pack(">HHHHHH", 7, 0x100, 1, 0, 0, 0) + b"\x05which\x04test\x00" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5); s.sendto(q, (sys.argv[1], 53))
a = s.recv(512); print(socket.inet_ntoa(a[-4:])))";
    EXPECT_EQ(run(host_->exec({"python3", "-c", query, kPeerIp})).out, "10.0.0.2\n");
    // The host's own programs keep using the proxy on loopback.
    EXPECT_EQ(fetch(*host_, http_connect("127.0.0.1"), "127.0.0.1", kLoopbackWeb).out, "loopback-only service");
}

TEST_F(LanSharingInTunMode, AnAddressOrLocalPrefixGainedWhileConnectedIsRefused) {
    expect_gained_refused({{{"addr", "add", "fd31:88::7/64", "dev", "lan0", "nodad"}, "[fd31:88::7]"},
                           {{"route", "add", "local", "10.231.67.0/24", "dev", "lan0"}, "10.231.67.9", "10.231.67.0/24"}});
}

TEST(LanSharingRender, TheGuardNamesTheMixedInboundAndThisMachinesAddresses) {
    const auto own = singbox::local_interface_addresses();
    for (const auto& [name, address] : ip_ipv4_listing({"ip", "-4", "-o", "addr", "show", "scope", "global"}))
        EXPECT_NE(std::find(own.begin(), own.end(), address + "/32"), own.end()) << name << " " << address;
    EXPECT_EQ(std::find(own.begin(), own.end(), "127.0.0.1/32"), own.end());

    json doc{{"inbounds", json::array({{{"type", "mixed"}, {"tag", "lan-in"}}})},
             {"route", {{"rules", json::array({{{"action", "sniff"}}})}, {"rule_set", json::array({{{"tag", "geoip-cn"}}})}}}};
    singbox::apply_lan_sharing_guard(doc, "/data/own.json");
    const json& route = doc["route"];
    ASSERT_EQ(route["rule_set"].size(), 2u);
    EXPECT_EQ(route["rule_set"][0]["tag"], "geoip-cn");
    EXPECT_EQ(route["rule_set"][1]["path"], "/data/own.json");
    const json& rules = route["rules"];
    ASSERT_EQ(rules.size(), 8u);
    // A datagram association from the network is tied to its first destination
    // before anything else decides on it.
    EXPECT_EQ(rules[0]["action"], "route-options");
    EXPECT_EQ(rules[0]["udp_connect"], true);
    EXPECT_EQ(rules[4]["action"], "resolve");
    EXPECT_EQ(rules[7]["action"], "sniff");
    // Every refusal holds both before and after the names are resolved.
    EXPECT_EQ(rules[2], rules[5]);
    EXPECT_EQ(rules[3], rules[6]);
    for (const auto& rule : {rules[0], rules[2], rules[3], rules[4]}) EXPECT_EQ(rule["rules"][0]["inbound"], json::array({"lan-in"})) << rule;
    // The engine's DNS answers the marker names before any other rule.
    const json& dns = doc["dns"]["rules"];
    ASSERT_EQ(dns.size(), 2u);
    EXPECT_EQ(dns[0]["rcode"], "NOERROR");
    EXPECT_EQ(dns[1]["rcode"], "NXDOMAIN");
}

TEST(LanSharingRender, TheEngineReadsTheOwnAddressListAsWritten) {
    TempDir dir{"ravu2-lan-own"};
    const fs::path file = dir / "sing-box" / "own.json";
    auto matches = [&](const std::string& address) {
        // The engine reports a match on its log (standard error) and nothing otherwise.
        auto r = run({engine_path().string(), "rule-set", "match", "--disable-color", "-f", "source", file.string(), address});
        return r.exit_code == 0 && r.err.find("match rules") != std::string::npos;
    };
    struct Case {
        std::vector<std::string> cidrs;
        std::vector<std::string> inside, outside;
    };
    const Case cases[] = {
        {{"192.0.2.7/32", "2001:db8::7/128"}, {"192.0.2.7", "2001:db8::7"}, {"192.0.2.8", "2001:db8::8", "127.0.0.1"}},
        {{}, {}, {"192.0.2.7", "2001:db8::7", "0.0.0.0"}},  // no address: nothing matches
    };
    for (const auto& c : cases) {
        auto first = singbox::write_own_address_rule_set(file, c.cidrs, "m.lan-own-addresses.invalid");
        ASSERT_TRUE(first) << first.error();
        for (const auto& a : c.inside) EXPECT_TRUE(matches(a)) << a;
        for (const auto& a : c.outside) EXPECT_FALSE(matches(a)) << a;
        // Each write makes the engine reload the list, so an unchanged list is not written again.
        auto again = singbox::write_own_address_rule_set(file, c.cidrs, "m.lan-own-addresses.invalid");
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
    }
}

TEST(LanSharingFollower, ReadsTheListAgainWithoutReportsAndEndsWhenNoLongerWanted) {
    // No address changes here: the periodic read alone must pick up a new list,
    // and the follower must end once its engine is gone.
    TempDir dir{"ravu2-lan-follow"};
    const fs::path file = dir / "own.json";
    const std::vector<std::vector<std::string>> lists = {{"192.0.2.1/32"}, {"192.0.2.1/32", "2001:db8::2/128"}};
    int reads = 0;
    asio::io_context io;
    singbox::OwnAddressFollowing f;
    f.file = file;
    f.list = [&] { return lists[std::min(reads++, 1)]; };
    f.keep_going = [&] { return reads < 4; };
    f.timings = {std::chrono::milliseconds(1), std::chrono::milliseconds(20)};
    asio::co_spawn(io, singbox::follow_own_addresses(std::move(f)), asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(io.stopped()) << "the follower is still running";
    EXPECT_EQ(reads, 4);
    auto text = files::read_whole_file(file).bytes;
    ASSERT_TRUE(text);
    EXPECT_EQ(singbox::own_address_rule_set_entries(*text), lists[1]);
}
