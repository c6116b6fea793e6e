/*
 * Turns a region template into the finished engine configuration by passing one RenderContext
 * through a fixed series of steps that edit its document or record facts in its result. The DNS
 * addresses picked while the settings facts are recorded are the ones the later DNS steps write,
 * so that step has to come first. The document is encoded to text last; a change made after that
 * would not reach the engine. A login without a usable package ends in an empty optional, while a
 * failing step ends the render with its error.
 */
#include "singbox/render.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "core/build_config.hpp"
#include "http/curl_library.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "singbox/runtime_config_checks.hpp"
#include "core/text.hpp"
#include "singbox/lan_guard.hpp"

namespace ravu2::singbox {
namespace {

std::optional<std::string> url_host(const std::string& url) {
    http::CurlUrl h = http::parse_curl_url(url, 0);
    if (!h) return std::nullopt;
    auto host = http::curl_url_part(h.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    // An IPv6 host keeps its brackets in a URL: "[2001:db8::1]" has 13 characters, and substr(1,
    // 11) leaves "2001:db8::1". The empty test follows the strip so that "[]" is refused too.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (host->empty()) return std::nullopt;
    return host;
}

// A stored DNS address the engine refuses is written to the log once for each
// such stored value, not on every render; the steps only report it.
void warn_unusable_dns_settings(const std::vector<UnusableDnsSetting>& unusable) {
    static std::mutex warned_mutex;
    // Maps a setting key to the last value warned about, shared by all renders and so guarded by
    // the mutex. Only the last value is kept: storing A, then B, then A again warns three times.
    static std::map<std::string, std::string, std::less<>> warned;
    std::lock_guard lock(warned_mutex);
    for (const auto& u : unusable) {
        if (auto it = warned.find(u.key); it != warned.end() && it->second == u.stored) continue;
        warned[u.key] = u.stored;
        spdlog::warn("[sing-box] Stored {} {} is not a usable DNS address ({}); using {} instead", u.key,
                     json(u.stored).dump(), u.reason, u.fallback ? *u.fallback : std::string("the template's DNS server"));
    }
}

// The result's facts about the finished document and the package.
Result<RuntimeConfigBuildResult> finish_result(RenderContext& ctx) {
    // Has to run after the last edit of the document, and moves the result out of the context,
    // which should not be read for it afterwards.
    RuntimeConfigBuildResult& result = ctx.result;
    // Both flags are read from the finished document, not from the settings, so they also reflect
    // inbounds that came with the template.
    result.has_tun_inbound = config_has_inbound_type(ctx.document, "tun");
    result.has_mixed_inbound = config_has_inbound_type(ctx.document, "mixed");
    auto text = encode_config(ctx.document);
    if (!text) return std::unexpected(text.error());
    result.config_text = std::move(*text);
    // Without a finite number in "sid", product_sid keeps its default.
    if (auto sid = finite_number(json_member(*ctx.package, "sid"))) result.product_sid = saturating_i64(*sid);
    result.node_tag = ctx.node_tag;
    // Counts the object entries of the package, not the outbounds built: three objects and a null
    // give 3, even if one of those nodes was skipped.
    if (const json* list = json_member(*ctx.package, "node"); list && list->is_array())
        result.node_count = static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [](const json& n) { return n.is_object(); }));
    result.routing_mode = ctx.mode;
    // The move is needed because result is a reference; a plain return would copy it,
    // configuration text included.
    return std::move(result);
}

}  // namespace

// The match is exact and case-sensitive. "mode.smart", an empty key and an unknown one all give
// Smart, so a bad stored key never fails a render.
RoutingMode routing_mode_from_key(const std::string& mode_key) {
    if (mode_key == "mode.direct") return RoutingMode::Direct;
    if (mode_key == "mode.split") return RoutingMode::Split;
    if (mode_key == "mode.global") return RoutingMode::Global;
    return RoutingMode::Smart;
}

// The inverse of routing_mode_from_key for the four modes. The views point at string literals and
// stay valid for the life of the process.
std::string_view routing_mode_key(RoutingMode mode) {
    switch (mode) {
        case RoutingMode::Direct: return "mode.direct";
        case RoutingMode::Split: return "mode.split";
        case RoutingMode::Global: return "mode.global";
        case RoutingMode::Smart: break;
    }
    return "mode.smart";
}

// ---- the renderer ---------------------------------------------------------

Result<std::optional<RuntimeConfigBuildResult>> render_runtime_config_from_template(
    const json& login_data, const RenderSettings& settings, const RenderSelection& selection, json document,
    const RenderOptions& options) {
    RenderContext ctx{login_data, settings, selection, options, std::move(document)};
    // The package is checked before the template, so having nothing to render is reported as an
    // empty optional even when the template is malformed.
    ctx.package = resolve_package_from_login_data(login_data, selection.product_sid);
    if (!ctx.package) return std::optional<RuntimeConfigBuildResult>();
    // Later steps index the document by key, which the JSON library refuses with an exception on
    // an array or a string.
    if (!ctx.document.is_object()) return fail("SINGBOX_TEMPLATE_INVALID", "Template root must be a JSON object");
    drop_legacy_rule_keys(ctx.document);
    read_nodes_and_routing(ctx);
    record_settings_facts(ctx);
    warn_unusable_dns_settings(ctx.unusable_dns);

    apply_inbounds(ctx);
    add_node_outbounds(ctx);
    fill_node_groups(ctx.outbounds, ctx.node_tags);
    apply_selector_groups(ctx);

    if (auto st = apply_secure_dns(ctx.document, ctx.result.proxy_dns); !st) return std::unexpected(st.error());
    if (auto st = apply_direct_dns(ctx.document, ctx.result.direct_dns); !st) return std::unexpected(st.error());
    localize_remote_rule_sets(ctx.document, options.app_data_dir, options.resource_dir);
    if (settings.custom_rules_enabled) apply_custom_rule_files(ctx.document, options.app_data_dir);
    // The chain step rewrites references to "selectorMain" that exist at this moment. A rule added
    // later with that outbound would bypass the chain.
    if (auto st = apply_proxy_chain_outbound(ctx.document, options.app_data_dir, settings, ctx.mode); !st)
        return std::unexpected(st.error());

    // Placed after the chain step because both insert at the front of the route rules, and the
    // last one inserted is matched first.
    route_report_endpoint_direct(ctx.document);
    // LAN peers stay off this machine's own services.
    if (settings.allow_lan) apply_lan_sharing_guard(ctx.document, own_address_rule_set_path(options.app_data_dir));
    apply_engine_sections(ctx);
    auto result = finish_result(ctx);
    if (!result) return std::unexpected(result.error());
    return std::optional<RuntimeConfigBuildResult>(std::move(*result));
}

// ---- the steps ------------------------------------------------------------

void drop_legacy_rule_keys(json& document) {
    // Only objects directly in route.rules are handled; rules nested inside them stay as they are.
    // Erasing an absent key does nothing.
    if (auto route = document.find("route"); route != document.end() && route->is_object())
        if (auto rules = route->find("rules"); rules != route->end() && rules->is_array())
            for (auto& r : *rules)
                if (r.is_object()) r.erase("override_destination");
}

void record_settings_facts(RenderContext& ctx) {
    const RenderSettings& settings = ctx.settings;
    RuntimeConfigBuildResult& result = ctx.result;
    const std::string& region = settings.usage_region;
    // Anything but the four exact names is recorded as "other", so "Iran" with a capital or an
    // empty string gives "other".
    result.region = (region == "iran" || region == "other" || region == "russia" || region == "mainland-china") ? region : "other";
    result.ad_block_state = settings.ad_block_primary_enabled ? "on" : "off";
    result.privacy_state = settings.privacy_protection_enabled ? "on" : "off";
    // A refused address is queued in the context instead of logged here, and the address chosen in
    // its place is still returned, so a bad setting does not stop the render.
    auto dns = [&](std::string_view key, const std::string& stored, std::string_view default_key) {
        auto choice = choose_dns_setting(key, stored, default_key);
        if (choice.refused) ctx.unusable_dns.push_back(std::move(*choice.refused));
        return std::move(choice.address);
    };
    result.proxy_dns = dns("customProxyDns", settings.custom_proxy_dns, "defaultProxyDns");
    result.direct_dns = dns("customDirectDns", settings.custom_direct_dns, "defaultDirectDns");
}

void route_report_endpoint_direct(json& document) {
    auto host = url_host(build_config_string("reportUrl"));
    if (!host) return;
    json rule{{"domain", json::array({*host})}, {"outbound", "direct"}};
    auto route = document.find("route");
    if (route != document.end() && route->is_object()) {
        json rules = route->contains("rules") && (*route)["rules"].is_array() ? (*route)["rules"] : json::array();
        // Rules are tried in order, so the front position lets this one win: [A, B] becomes [rule,
        // A, B]. A "rules" value that is not an array is replaced.
        rules.insert(rules.begin(), rule);
        (*route)["rules"] = rules;
    } else {
        document["route"] = json{{"rules", json::array({rule})}};
    }
}

// Each section is copied out, or started empty when missing or not an object, then changed and
// stored back. Other keys the template set in these objects survive.
void apply_engine_sections(RenderContext& ctx) {
    json& document = ctx.document;
    const RenderOptions& options = ctx.options;
    json experimental = document.contains("experimental") && document["experimental"].is_object() ? document["experimental"] : json::object();
    json cache = experimental.contains("cache_file") && experimental["cache_file"].is_object() ? experimental["cache_file"] : json::object();
    cache["enabled"] = true;
    // The narrow path string need not be UTF-8 on Windows, while JSON text has to be.
    cache["path"] = to_valid_utf8((options.app_data_dir / "sing-box" / "cache" / "cache.db").string());
    experimental["cache_file"] = cache;
    json clash = experimental.contains("clash_api") && experimental["clash_api"].is_object() ? experimental["clash_api"] : json::object();
    // A missing or blank controller address falls back to the loopback default below, so the
    // control API is not opened to the network by omission.
    std::string controller = options.clash_api_external_controller ? trim(*options.clash_api_external_controller) : std::string();
    clash["external_controller"] = controller.empty() ? std::string("127.0.0.1:16756") : controller;
    clash["secret"] = trim(options.clash_api_secret);
    experimental["clash_api"] = clash;
    document["experimental"] = experimental;
    json log = document.contains("log") && document["log"].is_object() ? document["log"] : json::object();
    log["level"] = ctx.settings.diagnostic_debug_enabled ? "debug" : "info";
    document["log"] = log;
    if (!document.contains("route") || !document["route"].is_object()) document["route"] = json::object();
    document["route"]["find_process"] = true;
    // Binds outgoing connections to the real network interface; without it, traffic captured by a
    // tun inbound could loop back into the tunnel.
    document["route"]["auto_detect_interface"] = true;
}

}  // namespace ravu2::singbox
