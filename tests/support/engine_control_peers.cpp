/*
 * Starts real sing-box processes that play the two ends of an engine-control test. A NodeServer
 * accepts SOCKS on loopback and sends traffic out directly; a ClientEngine turns such servers into
 * selector members and offers a mixed inbound and a control API. Start the node servers first,
 * because their ports go into the client's options. A test can then point the process at the
 * client's control API and read back which member a selector has chosen.
 */
#include "support/engine_control_peers.hpp"

#include <cstdlib>
#include <stdexcept>

#include "http/http_client.hpp"
#include "support/ports.hpp"

namespace ravu2::test {

using nlohmann::json;

NodeServer::NodeServer() : port_(free_tcp_port()) {
    json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds", json::array({{{"type", "socks"}, {"tag", "node-in"}, {"listen", "127.0.0.1"}, {"listen_port", port_}}})},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
    };
    engine_ = std::make_unique<EngineInstance>(config);
    // Returns only once the port accepts, so a test can use the node at once; otherwise the
    // engine's output goes into the exception.
    if (!wait_for_port(port_)) throw std::runtime_error("node server did not start: " + engine_->output());
}

ClientEngine::ClientEngine(ClientEngineOptions options)
    : options_(std::move(options)), mixed_port_(free_tcp_port()), control_port_(free_tcp_port()) {
    json outbounds = json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}});
    json node_tags = json::array();
    for (const auto& [tag, port] : options_.nodes) {
        outbounds.push_back({{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}, {"version", "5"}});
        node_tags.push_back(tag);
    }
    if (options_.chain_exit && !options_.nodes.empty()) {
        outbounds.push_back({{"type", "socks"},
                             {"tag", "proxy-chain-out"},
                             {"server", "127.0.0.1"},
                             {"server_port", options_.nodes.front().second},
                             {"version", "5"}});
    }
    // With no nodes the group falls back to "direct", so that it is not left empty.
    json auto_members = node_tags.empty() ? json::array({"direct"}) : node_tags;
    outbounds.push_back({{"type", "selector"}, {"tag", "auto"}, {"outbounds", auto_members}});
    // For one node tagged "n1" the main group holds auto, direct and n1, starting on auto, while
    // the other group holds direct and n1, starting on direct.
    json main_members = json::array({"auto", "direct"});
    json other_members = json::array({"direct"});
    for (const auto& t : node_tags) {
        main_members.push_back(t);
        other_members.push_back(t);
    }
    if (options_.chain_exit) other_members.push_back("proxy-chain-out");
    outbounds.push_back({{"type", "selector"}, {"tag", "selectorMain"}, {"outbounds", main_members}, {"default", "auto"}});
    outbounds.push_back({{"type", "selector"}, {"tag", "selectorOther"}, {"outbounds", other_members}, {"default", "direct"}});
    outbounds.push_back({{"type", "selector"}, {"tag", "selectorAD"}, {"outbounds", json::array({"direct", "block"})}, {"default", "direct"}});
    outbounds.push_back({{"type", "selector"}, {"tag", "selectorPrivacy"}, {"outbounds", json::array({"direct", "block"})}, {"default", "direct"}});
    // Begins as an explicit array so that no rules is written as [] and not as null. Traffic that
    // matches no rule goes to selectorMain.
    json rules = json::array();
    if (!options_.direct_ports.empty()) rules.push_back({{"port", options_.direct_ports}, {"outbound", "direct"}});
    json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed_port_}}})},
        {"outbounds", outbounds},
        {"route", {{"rules", rules}, {"final", "selectorMain"}, {"find_process", true}}},
        {"experimental",
         {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(control_port_)}, {"secret", options_.secret}}}}},
    };
    config_text_ = config.dump(2);
    // Checked before starting, so a configuration mistake surfaces as the engine's own complaint
    // in the exception. Unlike NodeServer, there is no wait for a port here; a test that connects
    // at once has to wait itself.
    auto complaint = engine_check(config_text_);
    if (!complaint.empty()) throw std::runtime_error("client engine configuration rejected: " + complaint);
    engine_ = std::make_unique<EngineInstance>(config_text_);
}

void ClientEngine::use_as_control_endpoint() const {
    // Removes any inherited URL so that only the address set next describes the endpoint. Both
    // changes affect the whole process and outlast this object; with several engines the last call
    // wins. The secret is not exported.
    unsetenv("SINGBOX_CLASH_API_URL");
    setenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER", ("127.0.0.1:" + std::to_string(control_port_)).c_str(), 1);
}

// Only spaces are escaped, so "node 1" is requested as "node%201"; other reserved characters go
// out unchanged. A failed request or a status other than 200 gives "<unreadable>", which keeps it
// distinct from the empty string for a reply without "now".
std::string ClientEngine::selector_now(const std::string& selector) const {
    HttpClient http;
    HttpRequest req;
    std::string encoded;
    for (char c : selector) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    req.url = "http://127.0.0.1:" + std::to_string(control_port_) + "/proxies/" + encoded;
    req.headers = {{"Authorization", "Bearer " + options_.secret}};
    auto r = http.send(req);
    if (!r || r->status != 200) return "<unreadable>";
    return json::parse(r->body).value("now", "");
}

}  // namespace ravu2::test
