#include "runtime/selectors.hpp"
#include "core/diagnostic_timeline.hpp"
#include "store/login_store.hpp"
#include "core/json_strict.hpp"
#include "core/json_values.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "control_api/control_api.hpp"
#include "singbox/render.hpp"
#include "core/text.hpp"

namespace ravu2::runtime {

namespace {

std::optional<std::string> node_id_of(const json& node) {
    if (!node.is_object()) return std::nullopt;
    auto it = node.find("id");
    if (it == node.end()) return std::nullopt;
    return trimmed_string(&*it);
}

// Where the engine's "/proxies" answer puts the selectors: every one on its
// target, or one elsewhere (an answer that does not show a selector counts as
// elsewhere). An answer that never came or is an error status is the error:
// the engine could not say (a busy engine can take longer than the time-out).
Task<Result<bool>> selectors_on_targets(App& app, const HttpClient& client, const std::vector<SelectorTarget>& targets) {
    const control_api::ControlRequest req{.path_or_url = "/proxies", .timeout_ms = 1500};
    auto answer = co_await control_api::fetch_control_endpoint(app, client, req);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(app_error("SINGBOX_SELECTOR_RESPONSE_ERROR", "sing-box selector read failed",
                                            json{{"status", answer->status}, {"body", answer->body}}));
    const json doc = parse_json_or_discarded(answer->body);
    const json* proxies = json_member(&doc, "proxies");
    for (const auto& [selector, target] : targets) {
        const json* now = json_member(json_member(proxies, selector), "now");
        if (!now || !now->is_string() || now->get_ref<const std::string&>() != target) co_return false;
    }
    co_return true;
}

// The targets of the saved choice for the running engine; none when there is
// nothing to switch (no engine up, nobody signed in).
Result<std::optional<std::vector<SelectorTarget>>> saved_targets(App& app, const std::string& reason) {
    BridgeState& state = app.state();
    if (!state.vpn.runtime_connected()) return std::nullopt;
    auto login = store::load_login_cache_raw(app);
    if (!login) return std::unexpected(login.error());
    if (!*login) {
        spdlog::warn("[sing-box] Skip selector switch after {}: no login cache", reason);
        return std::nullopt;
    }
    auto settings = load_control_settings(app);
    if (!settings) return std::unexpected(settings.error());
    auto selection = load_control_selection(app);
    if (!selection) return std::unexpected(selection.error());
    const auto config = active_runtime_config(state);
    const bool chain_exit = config && config_has_proxy_chain_exit(*config);
    return resolve_runtime_selector_targets(**login, *settings, *selection, chain_exit);
}

// Puts every selector on its target, then closes the open connections (a
// failure to close them is only logged).
Task<Status> switch_to_targets(App& app, const HttpClient& client, const std::vector<SelectorTarget>& targets) {
    for (auto& [selector, target] : targets) {
        auto switched = co_await control_api::select_outbound(app, client, selector, target);
        if (!switched) co_return std::unexpected(switched.error());
    }
    const control_api::ControlRequest clear{.path_or_url = "/connections", .method = "DELETE", .timeout_ms = 1500};
    auto cleared = co_await control_api::fetch_control_endpoint(app, client, clear);
    if (!cleared) spdlog::warn("[sing-box] Failed to clear connections: {}", to_debug_string(cleared.error()));
    else if (cleared->status < 200 || cleared->status > 299)
        spdlog::warn("[sing-box] Failed to clear connections: HTTP status {}", control_api::status_with_reason(cleared->status));
    co_return Status{};
}

// One try of `move_selectors_standing_elsewhere`, under the switch lock. The
// policy for an engine that cannot say where its selectors stand lives here:
// while tries are left the read's error ends the try, so it is asked again;
// on the last try the switch goes ahead.
Task<Result<bool>> move_once(App& app, const HttpClient& client, const std::string& reason, bool last_try) {
    auto guard = co_await app.state().selector_switch_lock.acquire();
    auto targets = saved_targets(app, reason);
    if (!targets) co_return std::unexpected(targets.error());
    if (!*targets) co_return false;
    auto on_targets = co_await selectors_on_targets(app, client, **targets);
    if (!on_targets && !last_try) co_return std::unexpected(on_targets.error());
    if (on_targets && *on_targets) co_return true;
    if (auto switched = co_await switch_to_targets(app, client, **targets); !switched)
        co_return std::unexpected(switched.error());
    co_return true;
}

}  // namespace

// The renderer decides which package and node the configuration defaults to;
// the selectors follow the same decision so both always agree.
std::optional<std::string> resolve_node_tag_for_runtime(const json& login_cache, const ControlSelection& selection) {
    return singbox::resolve_default_node(login_cache, selection.product_sid, selection.node_id).node_tag;
}

bool config_has_proxy_chain_exit(const std::string& config_text) {
    json doc = parse_json_or_discarded(config_text);
    if (doc.is_discarded() || !doc.is_object()) return config_text.find("\"proxy-chain-out\"") != std::string::npos;
    for (const char* section : {"outbounds", "endpoints"}) {
        auto list = doc.find(section);
        if (list == doc.end() || !list->is_array()) continue;
        for (const auto& entry : *list) {
            if (!entry.is_object()) continue;
            auto tag = entry.find("tag");
            if (tag != entry.end() && tag->is_string() && tag->get_ref<const std::string&>() == "proxy-chain-out")
                return true;
        }
    }
    return false;
}

std::vector<SelectorTarget> resolve_runtime_selector_targets(const json& login_cache, const ControlSettings& settings,
                                                             const ControlSelection& selection, bool chain_exit_rendered) {
    const std::string node = resolve_node_tag_for_runtime(login_cache, selection).value_or("direct");
    std::string main_target = "auto";
    std::string other_target = "direct";
    if (selection.mode_key == "mode.direct") {
        main_target = "direct";
    } else if (selection.mode_key == "mode.split") {
        main_target = node;
    } else if (selection.mode_key == "mode.global") {
        main_target = node;
        other_target = chain_exit_rendered ? "proxy-chain-out" : node;
    }
    return {{"selectorMain", main_target},
            {"selectorOther", other_target},
            {"selectorAD", settings.ad_block_primary_enabled ? "block" : "direct"},
            {"selectorPrivacy", settings.privacy_protection_enabled ? "block" : "direct"}};
}

Task<Result<bool>> switch_selectors_to_saved_choice(App& app, const HttpClient& client, const std::string& reason_ref) {
    const std::string reason = reason_ref;
    auto guard = co_await app.state().selector_switch_lock.acquire();
    auto targets = saved_targets(app, reason);
    if (!targets) co_return std::unexpected(targets.error());
    if (!*targets) co_return false;
    if (auto switched = co_await switch_to_targets(app, client, **targets); !switched)
        co_return std::unexpected(switched.error());
    co_return true;
}

Task<Result<bool>> move_selectors_standing_elsewhere(App& app, const HttpClient& client, const std::string& reason_ref,
                                                     SelectorPatience patience) {
    const std::string reason = reason_ref;
    const std::uint32_t tries = std::max<std::uint32_t>(patience.tries, 1);
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto moved = co_await move_once(app, client, reason, attempt == tries);
        if (moved || attempt == tries) co_return moved;
        co_await sleep_for(patience.pause);
    }
}

std::map<std::string, json> build_node_map(const json& login_cache) {
    std::map<std::string, json> map;
    if (!login_cache.is_object()) return map;
    auto packages = login_cache.find("packages");
    if (packages == login_cache.end() || !packages->is_array()) return map;
    for (const auto& p : *packages) {
        if (!p.is_object()) continue;
        auto nodes = p.find("node");
        if (nodes == p.end() || !nodes->is_array()) continue;
        for (const auto& n : *nodes) {
            if (auto id = node_id_of(n)) map.try_emplace(*id, n);
        }
    }
    return map;
}

std::vector<std::string> normalize_node_ids(const json* value) {
    std::vector<std::string> ids;
    if (value == nullptr || !value->is_array()) return ids;
    for (const auto& v : *value)
        if (auto t = trimmed_string(&v)) ids.push_back(*t);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace ravu2::runtime
