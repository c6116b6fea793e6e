#pragma once
// Proxied traffic totals built from the engine's per-connection counters.

#include <cstdint>

#include "app/app.hpp"

namespace ravu2::runtime {

// Body of "vpn:getTraffic": one accounting pass. Never fails.
Task<json> get_traffic_snapshot(App& app);

// Accounting over one "/connections" document (the pass without the request).
TrafficSnapshot account_connections_document(BridgeState& state, const json& document, std::uint64_t now_ms);

bool is_proxy_connection(const json& connection);
TrafficSnapshot last_traffic_snapshot(BridgeState& state, std::uint64_t now_ms);
TrafficSnapshot cache_traffic_snapshot(BridgeState& state, std::uint64_t upload, std::uint64_t download, std::uint64_t ts);
// Totals, accumulators and per-connection counters back to zero.
void reset_traffic_snapshot(BridgeState& state);
// {"downloadTotalBytes", "ts", "uploadTotalBytes"}.
json traffic_snapshot_value(const TrafficSnapshot& snapshot);

}  // namespace ravu2::runtime
