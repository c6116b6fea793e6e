/*
 * Turns the per-connection byte counters of the engine's "/connections" answer into running totals
 * of proxied traffic. A pass fetches the document, adds what each proxied connection has gained
 * since the previous pass to the totals in BridgeState, and caches the sum as the latest snapshot.
 * Since only gains are added, the totals keep the bytes of connections that have closed. When the
 * engine gives no usable answer, the cached totals are reported under the current time.
 */
#include "runtime/traffic.hpp"
#include "core/json_strict.hpp"

#include <set>

#include "control_api/control_api.hpp"
#include "core/text.hpp"

namespace ravu2::runtime {

namespace {

bool is_non_proxy_tag(const std::string& tag) {
    auto t = to_lower_unicode(tag);
    return t == "block" || t == "dns-out" || t == "direct" || t == "reject";
}

std::optional<std::string> connection_id(const json& element) {
    auto it = element.find("id");
    if (it == element.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // Unsigned goes first because is_number_integer also holds for unsigned values, and an id
    // above INT64_MAX would come out negative through the signed branch.
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return std::nullopt;
}

std::uint64_t counter(const json& element, const char* key) {
    auto it = element.find(key);
    if (it == element.end()) return 0;
    return to_non_negative_u64(&*it).value_or(0);
}

}  // namespace

// One non-proxy tag anywhere disqualifies the connection: chains ["node-a", "direct"] is not
// proxied even when "outbound" names a node. An empty chain is not proxied either. Without a
// chains array, having an "outbound" member is enough.
bool is_proxy_connection(const json& connection) {
    auto outbound = connection.find("outbound");
    if (outbound != connection.end() && outbound->is_string() && is_non_proxy_tag(outbound->get<std::string>()))
        return false;
    auto chains = connection.find("chains");
    if (chains != connection.end() && chains->is_array()) {
        if (chains->empty()) return false;
        for (const auto& c : *chains)
            if (c.is_string() && is_non_proxy_tag(c.get<std::string>())) return false;
        return true;
    }
    return outbound != connection.end();
}

// Restamps the cached totals for the answer only; the cache keeps its own timestamp.
TrafficSnapshot last_traffic_snapshot(BridgeState& state, std::uint64_t now_ms) {
    auto snap = state.traffic_snapshot.get();
    if (!snap) return TrafficSnapshot{0, 0, now_ms};
    return TrafficSnapshot{snap->upload_total, snap->download_total, now_ms};
}

TrafficSnapshot cache_traffic_snapshot(BridgeState& state, std::uint64_t upload, std::uint64_t download, std::uint64_t ts) {
    TrafficSnapshot snap{upload, download, ts};
    state.traffic_snapshot.set(snap);
    return snap;
}

// The per-connection counters must go along with the totals, since they are the baselines the next
// gains are measured from.
void reset_traffic_snapshot(BridgeState& state) {
    state.traffic_snapshot.set(TrafficSnapshot{0, 0, now_ms_u64()});
    state.proxied_upload_total.exchange(0);
    state.proxied_download_total.exchange(0);
    state.connection_byte_counters.with([](auto& map) { map.clear(); });
}

json traffic_snapshot_value(const TrafficSnapshot& snapshot) {
    return json{{"uploadTotalBytes", snapshot.upload_total},
                {"downloadTotalBytes", snapshot.download_total},
                {"ts", snapshot.timestamp_ms}};
}

TrafficSnapshot account_connections_document(BridgeState& state, const json& document, std::uint64_t now_ms) {
    std::uint64_t up_delta = 0;
    std::uint64_t down_delta = 0;
    const json* list = nullptr;
    if (document.is_object()) {
        auto it = document.find("connections");
        if (it != document.end() && it->is_array()) list = &*it;
    }
    if (list != nullptr) {
        state.connection_byte_counters.with([&](std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>& counters) {
            std::set<std::string> seen;
            for (const auto& element : *list) {
                if (!element.is_object()) continue;
                auto id = connection_id(element);
                if (!id) continue;
                // Marked as seen before the proxy test, so the clean-up below drops an entry only
                // when its connection has left the list, not when it merely stops counting as
                // proxied.
                seen.insert(*id);
                if (!is_proxy_connection(element)) continue;
                const std::uint64_t up = counter(element, "upload");
                const std::uint64_t down = counter(element, "download");
                // A new id starts at {0, 0}, so its first pass counts all its bytes.
                auto& entry = counters[*id];
                // The comparison keeps the unsigned subtraction from wrapping. With readings 100,
                // 150, 30 the gains are 100, 50 and nothing; 30 then becomes the new baseline.
                if (up >= entry.first) up_delta += up - entry.first;
                if (down >= entry.second) down_delta += down - entry.second;
                entry = {up, down};
            }
            std::erase_if(counters, [&](const auto& kv) { return !seen.contains(kv.first); });
        });
    }
    // fetch_add returns the value before the addition, so the delta is added again to get the
    // total this pass produced.
    const std::uint64_t up_total = state.proxied_upload_total.fetch_add(up_delta) + up_delta;
    const std::uint64_t down_total = state.proxied_download_total.fetch_add(down_delta) + down_delta;
    return cache_traffic_snapshot(state, up_total, down_total, now_ms);
}

Task<json> get_traffic_snapshot(App& app) {
    BridgeState& state = app.state();
    const std::uint64_t now_ms = now_ms_u64();
    if (!state.vpn.runtime_connected()) co_return traffic_snapshot_value(TrafficSnapshot{0, 0, now_ms});
    const control_api::ControlRequest request{.path_or_url = "/connections", .timeout_ms = 1500};
    auto r = co_await control_api::fetch_control_endpoint(app, request);
    if (!r || r->status < 200 || r->status > 299) co_return traffic_snapshot_value(last_traffic_snapshot(state, now_ms));
    json document = parse_json_or_discarded(r->body);
    // An unreadable body counts as a document without connections: the totals stay and the
    // snapshot gets a new time.
    if (document.is_discarded() || !document.is_object()) document = json::object();
    co_return traffic_snapshot_value(account_connections_document(state, document, now_ms));
}

}  // namespace ravu2::runtime
