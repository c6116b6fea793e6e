#pragma once
// Real peers for engine-control tests: a node server (a second sing-box with
// a SOCKS inbound on loopback) and a client engine with a mixed inbound, the
// control API behind a secret and the selector groups the client switches.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/engine.hpp"

namespace ravu2::test {

class NodeServer {
public:
    NodeServer();
    int port() const { return port_; }

private:
    int port_ = 0;
    std::unique_ptr<EngineInstance> engine_;
};

struct ClientEngineOptions {
    std::string secret;
    // Node outbounds: (tag, node server port). The tags become selector members.
    std::vector<std::pair<std::string, int>> nodes;
    // Adds a "proxy-chain-out" outbound (through the first node's server).
    bool chain_exit = false;
    // Destination ports routed to "direct".
    std::vector<int> direct_ports;
};

class ClientEngine {
public:
    explicit ClientEngine(ClientEngineOptions options);
    int mixed_port() const { return mixed_port_; }
    int control_port() const { return control_port_; }
    const std::string& config_text() const { return config_text_; }
    EngineInstance& engine() { return *engine_; }
    // Points the core's control-API address at this engine (process environment).
    void use_as_control_endpoint() const;
    // GET /proxies/<selector> "now", read with the engine's secret.
    std::string selector_now(const std::string& selector) const;

private:
    ClientEngineOptions options_;
    int mixed_port_ = 0;
    int control_port_ = 0;
    std::string config_text_;
    std::unique_ptr<EngineInstance> engine_;
};

}  // namespace ravu2::test
