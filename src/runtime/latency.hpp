#pragma once
// Latency tests: the engine's delay test through an outbound, and a TCP
// connect test to a node's server while no engine runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "http/http_client.hpp"

namespace ravu2::runtime {

// GET "/proxies/<tag>/delay?timeout=<ms>&url=<url>"; none on any failure.
// Await it at once; tag and url are copied when the test starts.
Task<std::optional<std::uint64_t>> test_outbound_delay(App& app, const HttpClient& client, const std::string& tag,
                                                       const std::string& url, std::uint64_t timeout_ms);
// The delay in an engine answer: the first positive of "delay", "latency", "value".
std::optional<std::uint64_t> delay_from_answer(const json& answer);

// (host, port) of a node for the TCP test.
std::optional<std::pair<std::string, std::uint16_t>> resolve_tcp_test_target(const json& node);
// Resolution plus TCP connect time in ms (at least 1); none on failure.
Task<std::optional<std::uint64_t>> measure_tcp_latency(App& app, const std::string& host, std::uint16_t port,
                                                       std::chrono::milliseconds timeout);

// Body of "nodeLatency:test": {"mode", "results"}.
Task<Result<json>> test_node_latency(App& app, const json& payload);
// Body of "checker:proxyChainLatency": {"chainLatencyMs", "mainLatencyMs"}.
Task<Result<json>> test_proxy_chain_latency(App& app);

}  // namespace ravu2::runtime
