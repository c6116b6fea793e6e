// Rendered configurations carry real traffic: a second sing-box on 127.0.0.1
// serves one inbound per protocol and transport, the client engine runs the
// rendered configuration, and requests go through its mixed port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "http/http_client.hpp"
#include "render_fixtures.hpp"
#include "singbox/outbound_builders.hpp"
#include "support/engine.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/test_ca.hpp"

using namespace ravu2;
using namespace ravu2::test;
using nlohmann::json;

namespace {

// Two engines run side by side on loopback: a node server and a client that runs the rendered
// text. served_nodes makes each node record together with its matching inbound; the first test
// then selects a node through the client's control API, opens a TunnelRequest through the mixed
// port and, while that is still open, reads the engine's connection list to see which outbound
// carried it. ChainBench and Client pack the same arrangement for the tests of DNS, custom rules
// and chains. The target must be listening and the engines' ports must accept connections before
// the first request, hence the waits after each start.
const std::string kUuid = "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03";
// Serves both as the ss-2022-256 record's server_key and as its inbound's password, so both ends
// must keep using this one string.
const std::string kSs2022Key256 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// Feeds both the ss-2022-128 inbound's password, through year_to_server_key, and the renderer's
// current_utc_year. With one fixed value on both sides the keys agree whatever year the test runs
// in.
constexpr int kYear = 2026;
// On two cores beside busy loops a racy node loses up to one fresh connection in
// five, a few in a row at times: enough repeats that no run fails on them.
constexpr int kRaceRetries = 10;

// A race inside the engine that, with both engines on one loaded loopback, now and
// then fails a fresh connection through a node, told apart by the line it leaves in
// one engine's log. Both are the engine's own and no rendering avoids them:
//  - the Shadowsocks 2022 client keeps the salt it sent only after its request write
//    returns, while the download side already waits for the answer; an answer that
//    comes back first is compared with no salt at all and refused;
//  - the HTTP-upgrade inbound hands the connection on without the byte the HTTP
//    server's background read may have taken of the client's first data after the
//    switch; VLESS then loses its version byte and reads the UUID's first byte as one.
struct KnownRace {
    // Chooses whose output race_log reads: the client engine's when true, the node server's when
    // false.
    bool in_client_log = false;
    std::vector<std::string> line;  // all of these in one line of that log
};

// The two JSON halves describe one node and only work as a pair: the port and the id that add()
// writes into both tie them together.
struct Served {
    json client_node;    // the node record as the service would send it
    json server_inbound;  // the node server's inbound for it
    // Empty for a node whose first request has to succeed. With a value, a failed request may be
    // repeated, but only after a new matching line has turned up in the log.
    std::optional<KnownRace> race;
};

// Counts the lines that hold all the pieces, in whatever order; pieces spread over two lines do
// not match. For the log "a b\na\nb a" and the pieces "a" and "b" the result is 2. An empty list
// of pieces would match each line, because all_of is true for an empty range.
std::size_t count_lines(const std::string& log, const std::vector<std::string>& pieces) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // A last line without a newline still counts: its end is the end of the log, start then
        // becomes size + 1 and the loop stops.
        if (end == std::string::npos) end = log.size();
        const std::string_view line(log.data() + start, end - start);
        if (std::all_of(pieces.begin(), pieces.end(), [&](const std::string& p) { return line.find(p) != line.npos; })) ++count;
        start = end + 1;
    }
    return count;
}

// The server name has to equal the snidomain of the node records. A call such as
// server_tls({"h2"}) passes the JSON array ["h2"]; without an argument alpn is null and the key is
// left out of the inbound altogether.
json server_tls(json alpn = nullptr) {
    const auto& ca = test_ca();
    json tls{{"enabled", true}, {"server_name", "localhost"}, {"certificate_path", ca.server_cert.string()},
             {"key_path", ca.server_key.string()}};
    if (!alpn.is_null()) tls["alpn"] = alpn;
    return tls;
}

// Each call picks new ports, so one result has to supply both the server's inbounds and the
// client's nodes. Two separate calls would give halves that do not meet.
std::vector<Served> served_nodes() {
    std::vector<Served> out;
    // Joins the halves of a node: one port becomes client_port in the record and listen_port in
    // the inbound, and the record's id becomes the inbound's tag. The engine prints that tag in
    // its log, which the upgrade race's pattern depends on.
    auto add = [&](json client, json inbound, std::optional<KnownRace> race = std::nullopt) {
        const int port = free_tcp_port();
        client["client_port"] = port;
        inbound["tag"] = client["id"];
        inbound["listen"] = "127.0.0.1";
        inbound["listen_port"] = port;
        out.push_back({client, inbound, std::move(race)});
    };
    const json vless_user = json::array({{{"uuid", kUuid}}});
    const json pw_user = json::array({{{"password", kUuid}}});
    const json auth_user = json::array({{{"username", kUuid}, {"password", kUuid}}});
    const KnownRace salt_race{true, {"connection download closed: bad request salt"}};
    // The version number the inbound complains about is the UUID's first byte: the leading "5f" of
    // kUuid parsed in base 16 gives 95, so the text looked for is "unknown version: 95". Working
    // it out here keeps the pattern right if kUuid changes. The tag in the first piece keeps lines
    // of the other VLESS inbounds from counting.
    const KnownRace upgrade_race{
        false, {"inbound/vless[vless-httpupgrade]", "unknown version: " + std::to_string(std::stoi(kUuid.substr(0, 2), nullptr, 16))}};
    add(node("vless-tcp", "vless", {{"tls", "1"}, {"snidomain", "localhost"}}),
        {{"type", "vless"}, {"users", vless_user}, {"tls", server_tls()}});
    // The path is stated twice, in the record's settings text and in the inbound's transport. The
    // two must match or the server turns the WebSocket handshake down; the same goes for the paths
    // and service names of the other transports below.
    add(node("vless-ws", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "ws"},
                                   {"network_settings_json", R"({"path":"/ws","headers":{"Host":"localhost"}})"}}),
        {{"type", "vless"}, {"users", vless_user}, {"tls", server_tls()}, {"transport", {{"type", "ws"}, {"path", "/ws"}}}});
    // gRPC runs over HTTP/2, so the inbound offers h2 as its ALPN protocol.
    add(node("vless-grpc", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "grpc"},
                                     {"network_settings_json", R"({"serviceName":"svc"})"}}),
        {{"type", "vless"}, {"users", vless_user}, {"tls", server_tls({"h2"})},
         {"transport", {{"type", "grpc"}, {"service_name", "svc"}}}});
    add(node("vless-h2", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "h2"},
                                   {"network_settings_json", R"({"host":"localhost","path":"/h2"})"}}),
        {{"type", "vless"}, {"users", vless_user}, {"tls", server_tls({"h2"})},
         {"transport", {{"type", "http"}, {"path", "/h2"}}}});
    add(node("vless-httpupgrade", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "httpupgrade"},
                                            {"network_settings_json", R"({"host":"localhost","path":"/up"})"}}),
        {{"type", "vless"}, {"users", vless_user}, {"tls", server_tls()},
         {"transport", {{"type", "httpupgrade"}, {"path", "/up"}}}},
        upgrade_race);
    // No TLS on either side here. The cipher is named only in the client's record, since a VMess
    // server learns it from the request; alterId 0 selects the AEAD form of the header.
    add(node("vmess-tcp", "vmess", {{"encryption", "aes-128-gcm"}}),
        {{"type", "vmess"}, {"users", json::array({{{"uuid", kUuid}, {"alterId", 0}}})}});
    // The tls value is "tls" here and "1" in the VLESS records. The inbound insists on TLS, so
    // traffic passes only if rendering takes both spellings as on.
    add(node("vmess-tls-ws", "vmess", {{"tls", "tls"}, {"snidomain", "localhost"}, {"network", "ws"},
                                       {"network_settings_json", R"({"path":"/vm"})"}}),
        {{"type", "vmess"}, {"users", json::array({{{"uuid", kUuid}, {"alterId", 0}}})}, {"tls", server_tls()},
         {"transport", {{"type", "ws"}, {"path", "/vm"}}}});
    // No tls value is passed for this node, nor for anytls and hysteria2 below, yet their inbounds
    // speak TLS. The request gets through only if the rendered outbound has TLS on anyway.
    add(node("trojan-tcp", "trojan", {{"snidomain", "localhost"}}),
        {{"type", "trojan"}, {"users", pw_user}, {"tls", server_tls()}});
    add(node("trojan-grpc", "trojan", {{"snidomain", "localhost"}, {"network", "grpc"},
                                       {"network_settings_json", R"({"serviceName":"tg"})"}}),
        {{"type", "trojan"}, {"users", pw_user}, {"tls", server_tls({"h2"})},
         {"transport", {{"type", "grpc"}, {"service_name", "tg"}}}});
    add(node("anytls", "anytls", {{"snidomain", "localhost"}}),
        {{"type", "anytls"}, {"users", pw_user}, {"tls", server_tls()}});
    add(node("ss-aead", "shadowsocks", {{"encryption", "aes-128-gcm"}}),
        {{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", kUuid}});
    // The inbound has a server key and a key for its user, and the client needs both. No
    // server_key is passed in the record, so the server's comes from kYear. The second argument is
    // the key length in bytes, 16 for AES-128 and 32 for the AES-256 node that follows.
    add(node("ss-2022-128", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}}),
        {{"type", "shadowsocks"}, {"method", "2022-blake3-aes-128-gcm"},
         {"password", singbox::year_to_server_key(16, kYear)},
         {"users", json::array({{{"name", "u"}, {"password", singbox::uuid_to_user_key(kUuid, 16)}}})}},
        salt_race);
    add(node("ss-2022-256", "shadowsocks", {{"encryption", "2022-blake3-aes-256-gcm"}, {"server_key", kSs2022Key256}}),
        {{"type", "shadowsocks"}, {"method", "2022-blake3-aes-256-gcm"}, {"password", kSs2022Key256},
         {"users", json::array({{{"name", "u"}, {"password", singbox::uuid_to_user_key(kUuid, 32)}}})}},
        salt_race);
    add(node("socks", "socks"), {{"type", "socks"}, {"users", auth_user}});
    add(node("http", "http"), {{"type", "http"}, {"users", auth_user}});
    add(node("hy2", "hysteria2", {{"snidomain", "localhost"}, {"encryption", "obfs-pass"}}),
        {{"type", "hysteria2"}, {"users", pw_user}, {"tls", server_tls({"h3"})},
         {"obfs", {{"type", "salamander"}, {"password", "obfs-pass"}}}});
    return out;
}

// A CONNECT through the mixed port to host:port, kept open (and listed by the engine)
// while the value lives.
class TunnelRequest {
public:
    // Does all its work in the constructor: connect, CONNECT, then a GET inside the tunnel. A
    // failure at one step returns early and skips the rest; the caller learns of it from
    // succeeded(), and response() keeps whatever had arrived by then.
    TunnelRequest(int mixed_port, const std::string& host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(mixed_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Limits each recv to ten seconds, not the exchange as a whole. Without it a tunnel that
        // opens but passes no data would block the test for good.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        const std::string target = host + ":" + std::to_string(port);
        if (!exchange("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "\r\n\r\n")) return;
        if (response_.find(" 200") == std::string::npos) return;
        // The result can be ignored because succeeded() looks for the body in response_ itself.
        // The socket stays open afterwards, so the connection can still be found through the
        // control API.
        exchange("GET /hello HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "hello-body");
    }
    ~TunnelRequest() {
        if (fd_ >= 0) close(fd_);
    }
    bool succeeded() const { return response_.find("hello-body") != std::string::npos; }
    const std::string& response() const { return response_; }

private:
    // Sends out, then reads until the marker stands somewhere in all that has been received so
    // far. response_ is not cleared between calls, so the second marker must be text that the
    // CONNECT reply does not contain. Returns false on a short send, a receive error, a timeout or
    // a close by the other side.
    bool exchange(const std::string& out, const std::string& until) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
        // SIGPIPE would end the whole test process.
        if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return false;
        char buf[4096];
        while (response_.find(until) == std::string::npos) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            response_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int fd_ = -1;
    std::string response_;
};

// Returns the reply whatever its status, so callers can check for 401 or 204; only a request that
// got no reply throws. An empty secret leaves the Authorization header out, which is a different
// case from sending a wrong one.
HttpResponse control(const std::string& method, int port, const std::string& path, const std::string& secret,
                     std::optional<std::string> body = std::nullopt) {
    HttpClient http;
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (!secret.empty()) req.headers = {{"Authorization", "Bearer " + secret}};
    if (body) {
        req.body = body;
        req.headers.emplace_back("Content-Type", "application/json");
    }
    req.timeout = std::chrono::milliseconds(10000);
    auto r = http.send(req);
    if (!r) throw std::runtime_error("control request failed: " + r.error().message);
    return *r;
}

}  // namespace

TEST(RenderTraffic, EveryServedNodeCarriesTrafficAndIsFirstInChains) {
    test_ca();  // SSL_CERT_FILE for both engines
    TestHttpServer target(false);
    target.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello-body", "text/plain"); });
    target.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    target.start();

    // The node server: one inbound per node; only loopback destinations are reachable through it.
    auto served = served_nodes();
    json server_inbounds = json::array();
    json client_nodes = json::array();
    for (const auto& s : served) {
        server_inbounds.push_back(s.server_inbound);
        client_nodes.push_back(s.client_node);
    }
    json server_config{
        {"log", {{"level", "warn"}}},
        {"inbounds", server_inbounds},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}})},
        {"route", {{"rules", json::array({{{"ip_cidr", json::array({"127.0.0.0/8"})}, {"outbound", "direct"}}})}, {"final", "block"}}},
    };
    ASSERT_EQ(engine_check(server_config.dump()), "");
    EngineInstance node_server(server_config);
    for (const auto& s : served) {
        if (s.server_inbound["type"] == "hysteria2") continue;  // UDP
        ASSERT_TRUE(wait_for_port(s.client_node["client_port"].get<int>())) << node_server.output();
    }

    // The client: the shipped template, with loopback traffic sent to the main selector
    // and the latency group probing the loopback server instead of the internet.
    json tmpl = shipped_template("other");
    json rules = json::array();
    // The engine counts loopback as private, so a rule with ip_is_private would take the requests
    // to the target before the final outbound is reached.
    for (const auto& r : tmpl["route"]["rules"])
        if (!r.contains("ip_is_private")) rules.push_back(r);
    tmpl["route"]["rules"] = rules;
    // The engine refuses to enter desktop proxy settings as root and a TUN device
    // needs privileges, so the client runs the "tun" rendering of a template
    // without TUN inbound: the mixed inbound alone, without set_system_proxy.
    json inbounds = json::array();
    for (const auto& in : tmpl["inbounds"])
        if (in["type"] != "tun") inbounds.push_back(in);
    tmpl["inbounds"] = inbounds;
    tmpl["route"]["final"] = "selectorMain";
    for (auto& ob : tmpl["outbounds"])
        if (ob["tag"] == "auto") ob["url"] = "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";

    TempDir data("ravu2-render");
    std::filesystem::create_directories(data / "sing-box/cache");  // made by the start files before a start
    const int mixed = free_tcp_port();
    const int controller = free_tcp_port();
    singbox::RenderSettings settings;
    settings.proxy_mode = "tun";
    settings.mixed_port = static_cast<std::uint16_t>(mixed);
    singbox::RenderSelection selection;
    auto options = test_options(data.path());
    options.current_utc_year = kYear;
    // The address has spaces at both ends. The wait for the controller port further down passes
    // only if rendering still hands the engine a usable address.
    options.clash_api_external_controller = "  127.0.0.1:" + std::to_string(controller) + " ";
    options.clash_api_secret = "rendered-secret";
    auto rendered = singbox::render_runtime_config_from_template(login_with_nodes(client_nodes), settings, selection, tmpl, options);
    // Two levels are checked: the outer one is empty when rendering failed, the inner one when it
    // succeeded but gave no configuration.
    ASSERT_TRUE(rendered && *rendered);
    const std::string& text = (*rendered)->config_text;
    ASSERT_EQ(engine_check(text), "");

    EngineInstance client(text);
    ASSERT_TRUE(wait_for_port(controller)) << client.output();
    ASSERT_TRUE(wait_for_port(mixed)) << client.output();

    // The control API takes the rendered secret and nothing else.
    EXPECT_EQ(control("GET", controller, "/version", "").status, 401);
    EXPECT_EQ(control("GET", controller, "/version", "wrong").status, 401);
    EXPECT_EQ(control("GET", controller, "/version", "rendered-secret").status, 200);

    for (const auto& s : served) {
        const std::string tag = s.client_node["id"];
        SCOPED_TRACE(tag);
        // The selector is switched by name in the running client, with no restart between nodes.
        // The name is the record's id, so a 204 also shows that the rendered outbound carries that
        // id as its tag.
        auto put = control("PUT", controller, "/proxies/selectorMain", "rendered-secret", json{{"name", tag}}.dump());
        ASSERT_EQ(put.status, 204) << put.body;
        // A request lost to the node's known engine race is made again; any other
        // failure, or the race every time, fails.
        std::unique_ptr<TunnelRequest> request;
        int races = 0;
        // Ends on success, on a failure of a node without a known race, after the last allowed
        // repeat, or when a failure left no new race line. The limit is tested before races is
        // raised, so a node gets at most 11 requests: the first and ten repeats.
        for (;;) {
            // Reads the engine's output afresh at each call. It dereferences s.race, so it may be
            // called only when the node has one; both callers make sure of that first.
            const auto race_log = [&] { return s.race->in_client_log ? client.output() : node_server.output(); };
            // Lines from earlier repeats and earlier requests stay in the output, so the count is
            // taken before the request. After two races it is 2, and only a third line blames the
            // race for the next failure.
            const std::size_t seen_before = s.race ? count_lines(race_log(), s.race->line) : 0;
            // Closes the failed tunnel first. The assignment alone would build the new request
            // while the old one was still open.
            request.reset();
            request = std::make_unique<TunnelRequest>(mixed, "127.0.0.1", target.port());
            if (request->succeeded() || !s.race || races == kRaceRetries) break;
            // The engine writes the line once it has closed the connection.
            if (!wait_until([&] { return count_lines(race_log(), s.race->line) > seen_before; }, std::chrono::seconds(5))) break;
            ++races;
        }
        EXPECT_TRUE(request->succeeded()) << "after " << races << " engine races\n"
                                          << request->response() << client.output() << "node server:\n" << node_server.output();
        // The request has to be alive at this point, because the engine drops a connection from
        // this list once it is closed.
        auto conns = json::parse(control("GET", controller, "/connections", "rendered-secret").body);
        bool seen = false;
        for (const auto& c : conns.value("connections", json::array())) {
            if (c["metadata"].value("destinationPort", "") != std::to_string(target.port())) continue;
            // A connection listed with a host name passes whatever its IP; one without a name must
            // show the loopback address.
            if (c["metadata"].value("host", "") == "" && c["metadata"].value("destinationIP", "") != "127.0.0.1") continue;
            ASSERT_FALSE(c["chains"].empty());
            // The chain starts with the outbound that carried the connection, followed by the
            // groups that chose it, so the node has to be at index 0. One match is enough, since
            // other connections to the same port may be listed too.
            if (c["chains"][0] == tag) seen = true;
        }
        EXPECT_TRUE(seen) << conns.dump(2);
    }
}

namespace {

// The loopback pieces of the DNS, custom-rule and chain scenarios.
struct ChainBench {
    TestHttpServer target{false};
    int node_port = free_tcp_port();
    int chain_socks_port = free_tcp_port();
    int chain_http_port = free_tcp_port();
    std::unique_ptr<EngineInstance> server;

    ChainBench() {
        target.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello-body", "text/plain"); });
        target.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        target.start();
        const json auth = json::array({{{"username", kUuid}, {"password", kUuid}}});
        json config{
            {"log", {{"level", "info"}}},
            {"inbounds", json::array({
                {{"type", "socks"}, {"tag", "node"}, {"listen", "127.0.0.1"}, {"listen_port", node_port}, {"users", auth}},
                {{"type", "socks"}, {"tag", "chain-socks"}, {"listen", "127.0.0.1"}, {"listen_port", chain_socks_port}},
                {{"type", "http"}, {"tag", "chain-http"}, {"listen", "127.0.0.1"}, {"listen_port", chain_http_port}},
            })},
            {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}})},
            {"route", {{"rules", json::array({{{"ip_cidr", json::array({"127.0.0.0/8"})}, {"outbound", "direct"}}})}, {"final", "block"}}},
        };
        server = std::make_unique<EngineInstance>(config);
        // gtest's fatal assertions cannot be used in a constructor, so a failed start is reported
        // by an exception that carries the engine's output.
        for (int p : {node_port, chain_socks_port, chain_http_port})
            if (!wait_for_port(p)) throw std::runtime_error("node server did not start: " + server->output());
    }

    // Makes the same changes to the shipped template as the first test. The final outbound only
    // gets what no rule has matched, so the custom block and direct rules still come before
    // selectorMain.
    json client_template() const {
        json tmpl = shipped_template("other");
        json rules = json::array();
        for (const auto& r : tmpl["route"]["rules"])
            if (!r.contains("ip_is_private")) rules.push_back(r);
        tmpl["route"]["rules"] = rules;
        tmpl["route"]["final"] = "selectorMain";
        json inbounds = json::array();
        for (const auto& in : tmpl["inbounds"])
            if (in["type"] != "tun") inbounds.push_back(in);
        tmpl["inbounds"] = inbounds;
        for (auto& ob : tmpl["outbounds"])
            if (ob["tag"] == "auto") ob["url"] = "http://127.0.0.1:" + std::to_string(target.port()) + "/generate_204";
        return tmpl;
    }
};

struct Client {
    int mixed = free_tcp_port();
    int controller = free_tcp_port();
    std::unique_ptr<EngineInstance> engine;
    std::string text;

    // Returns only when the engine accepts connections on both ports and throws otherwise, so a
    // constructed Client is ready for use. settings is a copy, and the proxy mode and port set
    // here do not reach the caller's object.
    Client(const ChainBench& bench, singbox::RenderSettings settings, const std::filesystem::path& data) {
        std::filesystem::create_directories(data / "sing-box/cache");
        settings.proxy_mode = "tun";
        settings.mixed_port = static_cast<std::uint16_t>(mixed);
        singbox::RenderSelection selection;
        // The chain test does not set the selector through the control API; it relies on the node
        // chosen here.
        selection.mode_key = "mode.global";
        selection.node_id = "node";
        auto options = test_options(data);
        options.clash_api_external_controller = "127.0.0.1:" + std::to_string(controller);
        json node_record = node("node", "socks", {{"client_port", bench.node_port}});
        auto r = singbox::render_runtime_config_from_template(login_with_nodes(json::array({node_record})), settings, selection,
                                                              bench.client_template(), options);
        if (!r || !*r) throw std::runtime_error("render failed: " + (r ? std::string("none") : r.error().message));
        text = (*r)->config_text;
        if (auto complaint = engine_check(text); !complaint.empty()) throw std::runtime_error(complaint);
        engine = std::make_unique<EngineInstance>(text);
        if (!wait_for_port(controller) || !wait_for_port(mixed)) throw std::runtime_error("client did not start: " + engine->output());
    }

    // Gives one chain for each open connection to that port whose host name or IP equals the
    // argument, or an empty list when there is none. The secret is the one test_options provides,
    // since this struct does not set its own.
    std::vector<json> chains_to(const std::string& host_or_ip, int port) const {
        std::vector<json> out;
        auto conns = json::parse(control("GET", controller, "/connections", "test-secret").body);
        for (const auto& c : conns.value("connections", json::array()))
            if (c["metadata"].value("destinationPort", "") == std::to_string(port) &&
                (c["metadata"].value("host", "") == host_or_ip || c["metadata"].value("destinationIP", "") == host_or_ip))
                out.push_back(c["chains"]);
        return out;
    }
};


}  // namespace

TEST(RenderTraffic, DirectDnsCustomRulesAndTheirRoutes) {
    test_ca();
    ChainBench bench;
    // A loopback DNS server that alone knows the test names.
    const int dns_port = free_tcp_port();
    // The options shut out the machine's own DNS set-up, so the two address entries are all this
    // server can answer. Both names lead to the loopback address where the target listens.
    Child dnsmasq({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                   "--bind-interfaces", "--listen-address=127.0.0.1", "--port=" + std::to_string(dns_port),
                   "--address=/direct.test/127.0.0.1", "--address=/blocked.test/127.0.0.1"});
    ASSERT_TRUE(wait_for_port(dns_port)) << dnsmasq.output();

    TempDir data("ravu2-render");
    std::filesystem::create_directories(data / "sing-box/rules");
    // Both rule files must be in place before the Client is built, because its constructor renders
    // the configuration and starts the engine.
    write_file(data / "sing-box/rules/block.txt", "domain:blocked.test\n");
    write_file(data / "sing-box/rules/direct.txt", "cidr:127.0.0.0/8\n");
    singbox::RenderSettings settings;
    settings.custom_direct_dns = "127.0.0.1:" + std::to_string(dns_port);
    settings.custom_rules_enabled = true;
    Client client(bench, settings, data.path());
    const int port = bench.target.port();

    {
        // direct.test resolves through the direct resolver only.
        ASSERT_EQ(control("PUT", client.controller, "/proxies/selectorMain", "test-secret", json{{"name", "direct"}}.dump()).status, 204);
        TunnelRequest request(client.mixed, "direct.test", port);
        EXPECT_TRUE(request.succeeded()) << request.response() << client.engine->output();
    }
    {
        // This name resolves to the same address as direct.test, which has just reached the target
        // on the same port, so the failure comes from the block file and not from an unreachable
        // host.
        TunnelRequest request(client.mixed, "blocked.test", port);
        EXPECT_FALSE(request.succeeded()) << request.response();
    }
    {
        // The main selector points at the node, but the direct file's CIDR wins.
        ASSERT_EQ(control("PUT", client.controller, "/proxies/selectorMain", "test-secret", json{{"name", "node"}}.dump()).status, 204);
        TunnelRequest request(client.mixed, "127.0.0.1", port);
        ASSERT_TRUE(request.succeeded()) << request.response();
        auto chains = client.chains_to("127.0.0.1", port);
        ASSERT_FALSE(chains.empty());
        // The chain is direct alone: neither the node nor selectorMain had a part in the
        // connection.
        EXPECT_EQ(chains[0], json::array({"direct"}));
    }
}

TEST(RenderTraffic, CustomSocksAndHttpChainsCarryTrafficToTheChainServer) {
    test_ca();
    ChainBench bench;
    // Each pass pairs a protocol setting with the inbound that has to receive the traffic. The
    // client and its data folder are new each time, while the bench and its growing log are
    // shared.
    for (const auto& [protocol, port, inbound] : {std::tuple{std::string("socks5"), bench.chain_socks_port, std::string("chain-socks")},
                                                  std::tuple{std::string("http"), bench.chain_http_port, std::string("chain-http")}}) {
        SCOPED_TRACE(protocol);
        TempDir data("ravu2-render");
        singbox::RenderSettings settings;
        settings.proxy_chain_mode = "custom";
        settings.proxy_chain_custom_protocol = protocol;
        settings.proxy_chain_custom_server = "127.0.0.1";
        settings.proxy_chain_custom_port = static_cast<std::uint16_t>(port);
        Client client(bench, settings, data.path());
        TunnelRequest request(client.mixed, "127.0.0.1", bench.target.port());
        ASSERT_TRUE(request.succeeded()) << request.response() << client.engine->output();
        auto chains = client.chains_to("127.0.0.1", bench.target.port());
        ASSERT_FALSE(chains.empty());
        EXPECT_NE(std::find(chains[0].begin(), chains[0].end(), json("proxy-chain-out")), chains[0].end()) << chains[0].dump();
        // The chain server saw the connection, and it came in through the node.
        EXPECT_NE(bench.server->output().find("inbound/" + std::string(protocol == "http" ? "http" : "socks") + "[" + inbound + "]"),
                  std::string::npos)
            << bench.server->output();
    }
}
