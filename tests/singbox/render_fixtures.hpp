/*
 * Builds the inputs that renderer checks need and reads their results back. Records made by node()
 * are gathered in an array, login_with_nodes() wraps that array in a single package, and the login
 * then goes to the renderer together with a template and the options from test_options(). Values
 * that would otherwise differ between runs, such as the year and the control API secret, are fixed
 * here. On the way back, value_at() and tagged() pick parts out of a rendered document and answer
 * a missing part with a recorded failure and null.
 */
#pragma once
// Shared inputs of the renderer tests: a login fixture with one node per
// protocol and transport, the shipped templates and a log capture.

#include "support/paths.hpp"
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "singbox/render.hpp"
#include "warp/warp_account.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/temp_dir.hpp"

namespace ravu2::test {

// Each name is also the stem of a template file, so "russia" makes shipped_template() read
// russia.json. The list is built on the first call and lives until the program ends, so loops may
// keep references to its strings.
inline const std::vector<std::string>& template_regions() {
    static const std::vector<std::string> r = {"mainland-china", "russia", "iran", "other"};
    return r;
}

// Reads from the source tree, while built_resource_dir() points into the build tree. Malformed
// JSON throws out of parse(). Each call returns a new document that the caller may change or move
// from.
inline nlohmann::json shipped_template(const std::string& region) {
    auto text = read_file(std::filesystem::path(::ravu2::test::source_dir()) / "resources/sing-box/templates" / (region + ".json"));
    return nlohmann::json::parse(text);
}

// Reading a rendered document in a check: the value at `pointer` ("/dns/rules/3"),
// or, when the document has nothing there, a test failure naming the pointer and
// null, so that a part the renderer left out fails the check that reads it
// instead of ending the whole run.
inline nlohmann::json value_at(const nlohmann::json& doc, const std::string& pointer) {
    // A non-empty pointer must begin with a slash: "/dns/servers/0" is accepted, "dns/servers/0"
    // throws here. An empty pointer means the whole document.
    const nlohmann::json::json_pointer where(pointer);
    // The test comes first because at() throws on a missing key or index. For a list of two,
    // "/dns/servers/2" takes the failure path instead.
    if (doc.contains(where)) return doc.at(where);
    ADD_FAILURE() << "nothing at " << pointer;
    return nullptr;
}

// The first element of `list` whose "tag" is `tag`; a test failure and null when there is none.
inline nlohmann::json tagged(const nlohmann::json& list, const std::string& tag) {
    // Iterating a JSON object would visit its member values, so anything but an array is turned
    // away. The contains() test must stay before e["tag"], since operator[] on a const object
    // requires the key to exist.
    if (list.is_array())
        for (const auto& e : list)
            if (e.is_object() && e.contains("tag") && e["tag"] == tag) return e;
    ADD_FAILURE() << "no element tagged " << tag;
    return nullptr;
}

// Serves as resource_dir in test_options() and as the source of the folder copy in the snapshot
// program.
inline std::filesystem::path built_resource_dir() { return std::filesystem::path(::ravu2::test::binary_dir()) / "resources"; }

// A node record the way the service sends it.
inline nlohmann::json node(const std::string& id, const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
    // The defaults give a complete record: loopback address, port 443 and a name equal to the id.
    nlohmann::json n{{"id", id}, {"type", type}, {"address", "127.0.0.1"}, {"client_port", 443}, {"name", id}};
    // Extras are assigned last, so they add fields or replace defaults: {"client_port", 70000}
    // turns 443 into 70000.
    for (auto& [k, v] : extra.items()) n[k] = v;
    return n;
}

// The network_settings_json field carries JSON as text inside the record, so the nested object has
// to be serialised before it is stored.
inline std::string ns(const nlohmann::json& j) { return j.dump(); }

// One node per protocol and transport the builders support.
inline nlohmann::json every_protocol_nodes() {
    using nlohmann::json;
    // The ids are distinct and are relied on elsewhere: tests select "vless-ws", pin "hy2-hop" and
    // look for outbounds tagged with these ids. Renaming one means changing those places too.
    return json::array({
        node("vless-tcp", "vless", {{"tls", "1"}, {"snidomain", "localhost"}}),
        node("vless-ws", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "ws"},
                                   {"network_settings_json", ns({{"path", "/ws"}, {"headers", {{"Host", "localhost"}}}})}}),
        node("vless-grpc", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "grpc"},
                                     {"network_settings_json", ns({{"serviceName", "svc"}})}}),
        node("vless-h2", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "h2"},
                                   {"network_settings_json", ns({{"host", "localhost"}, {"path", "/h2"}})}}),
        node("vless-httpupgrade", "vless", {{"tls", "1"}, {"snidomain", "localhost"}, {"network", "httpupgrade"},
                                            {"network_settings_json", ns({{"host", "localhost"}, {"path", "/up"}})}}),
        node("vless-tcp-http", "vless", {{"network", "tcp"},
                                         {"network_settings_json", R"({"header":{"type":"http","request":{"headers":{"Host":"example.com"},"path":["/"]}}})"}}),
        node("vless-reality", "vless", {{"tls", "reality"}, {"encryption", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                                        {"network_settings_json", ns({{"realitySettings", {{"serverNames", {"www.example.com"}}, {"shortIds", {"0123abcd"}}}}})}}),
        node("vless-reality-grpc", "vless", {{"tls", "reality"}, {"network", "grpc"}, {"encryption", "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"},
                                             {"network_settings_json", ns({{"realitySettings", {{"serverNames", {"www.example.com"}}}}, {"grpcSettings", {{"serviceName", "g"}}}})}}),
        node("vmess-tcp", "vmess", {{"encryption", "aes-128-gcm"}}),
        node("vmess-tls-ws", "vmess", {{"tls", "tls"}, {"snidomain", "localhost"}, {"network", "ws"},
                                       {"network_settings_json", ns({{"path", "/vmess"}})}}),
        node("vmess-grpc", "vmess", {{"network", "grpc"}, {"network_settings_json", ns({{"serviceName", "vm"}})}}),
        node("trojan-tcp", "trojan", {{"snidomain", "localhost"}}),
        node("trojan-ws", "trojan", {{"snidomain", "localhost"}, {"network", "ws"}, {"network_settings_json", ns({{"path", "/tr"}})}}),
        node("trojan-grpc", "trojan", {{"snidomain", "localhost"}, {"network", "grpc"}, {"network_settings_json", ns({{"serviceName", "tg"}})}}),
        node("anytls", "anytls", {{"snidomain", "localhost"}}),
        node("ss-aead", "shadowsocks", {{"encryption", "aes-128-gcm"}}),
        node("ss-2022-128", "shadowsocks", {{"encryption", "2022-blake3-aes-128-gcm"}}),
        node("ss-2022-256", "shadowsocks", {{"encryption", "2022-blake3-aes-256-gcm"},
                                            {"server_key", "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV="}}),
        node("socks", "socks"),
        node("http", "http"),
        node("hy2", "hysteria2", {{"snidomain", "localhost"}, {"encryption", "obfs-pass"}}),
        node("hy2-hop", "hysteria2", {{"server_ports", "20000-30000,443"}}),
    });
}

// A small template: one plain resolver, a TUN inbound, the fixed outbounds and an empty latency group.
inline nlohmann::json minimal_template() {
    // Parsed anew on each call, so changes a caller makes do not reach the next one.
    return nlohmann::json::parse(R"({
      "dns": {"servers": [{"type": "udp", "tag": "dns_resolver", "server": "9.9.9.9"}]},
      "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}],
      "outbounds": [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
                    {"type": "urltest", "tag": "auto", "outbounds": []}],
      "route": {"final": "selectorOther"}
    })");
}

// The result has the shape {"packages": [{"sid": 42, "uuid": ..., "node": [...]}]}. The sid is a
// JSON value, so a caller can pass a string as well as a number.
inline nlohmann::json login_with_nodes(nlohmann::json nodes, nlohmann::json sid = 42) {
    return nlohmann::json{{"packages", nlohmann::json::array({{{"sid", sid},
                                                              {"uuid", "5f2b8a70-3c1d-4e9f-9a6b-2d4c8e7f1a03"},
                                                              {"node", std::move(nodes)}}})}};
}

// A registered WARP account with the given reserved bytes.
inline warp::WarpAccount registered_warp_account(std::array<std::uint8_t, 3> reserved) {
    warp::WarpAccount account;
    account.id = "device-1";
    account.token = "token";
    account.private_key = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
    account.public_key = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";
    account.peer_public_key = "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=";
    account.endpoint = "192.0.2.1:2408";
    account.local_ipv4 = "172.16.0.2";
    account.local_ipv6 = "2606:4700:110:8a36:df92:102a:9602:fa18";
    account.reserved = reserved;
    return account;
}

// data_dir must be the folder in which the caller has stored the rule files or WARP account that
// the render is meant to see.
inline singbox::RenderOptions test_options(const std::filesystem::path& data_dir) {
    singbox::RenderOptions o;
    o.app_data_dir = data_dir;
    o.resource_dir = built_resource_dir();
    // A fixed secret keeps the rendered text equal from run to run.
    o.clash_api_secret = "test-secret";
    // A fixed year makes the output independent of the clock of the machine.
    o.current_utc_year = 2026;
    return o;
}

}  // namespace ravu2::test
