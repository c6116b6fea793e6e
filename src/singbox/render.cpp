#include "singbox/render.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "core/build_config.hpp"
#include "http/curl_library.hpp"
#include "singbox/hysteria2.hpp"
#include "singbox/outbound_builders.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "singbox/runtime_config_checks.hpp"
#include "core/text.hpp"
#include "singbox/lan_guard.hpp"

namespace ravu2::singbox {
namespace {

bool sid_matches(const json& package, std::int64_t product_sid) {
    auto n = finite_number(json_member(package, "sid"));
    return n && saturating_i64(*n) == product_sid;
}

bool inbound_type_is(const json& inbound, std::string_view type, bool fold_case) {
    const json* t = json_member(inbound, "type");
    if (!t || !t->is_string()) return false;
    auto v = trim(t->get_ref<const std::string&>());
    return fold_case ? to_lower_unicode(v) == type : v == type;
}

std::optional<std::string> tag_of(const json& outbound) { return get_string_value(outbound, "tag"); }

std::optional<std::string> url_host(const std::string& url) {
    http::CurlUrl h = http::parse_curl_url(url, 0);
    if (!h) return std::nullopt;
    auto host = http::curl_url_part(h.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (host->empty()) return std::nullopt;
    return host;
}

std::int32_t utc_year_now() {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(today).year());
}

void log_skipped(const json& node) {
    spdlog::warn("[sing-box] Skipped node with unsupported or incomplete config: id={} type={}",
                 debug_optional(get_string_value(node, "id")), debug_optional(get_string_value(node, "type")));
}

// A DNS address stored before addresses were checked on saving can be one the engine refuses,
// which would stop every start. The build's default server takes its place; the warning is
// written once for each such stored value, not on every render.
std::optional<std::string> usable_dns_setting(std::string_view key, const std::string& stored, std::string_view default_key) {
    std::string text = trim(stored);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_dns_address(text);
    if (parsed) return text;
    std::optional<std::string> fallback = build_config_optional_string(default_key);
    if (fallback) *fallback = trim(*fallback);
    if (fallback && (fallback->empty() || !parse_dns_address(*fallback))) fallback.reset();
    static std::mutex warned_mutex;
    static std::map<std::string, std::string, std::less<>> warned;
    std::lock_guard lock(warned_mutex);
    if (auto it = warned.find(key); it == warned.end() || it->second != text) {
        warned[std::string(key)] = text;
        spdlog::warn("[sing-box] Stored {} {} is not a usable DNS address ({}); using {} instead", key, json(text).dump(),
                     parsed.error().message, fallback ? *fallback : std::string("the template's DNS server"));
    }
    return fallback;
}

// The tags of every outbound and endpoint of the document.
std::unordered_set<std::string> document_tags(const json& document, const std::vector<json>& outbounds) {
    std::unordered_set<std::string> out;
    for (const auto& ob : outbounds)
        if (auto t = tag_of(ob)) out.insert(*t);
    for (const auto& ep : mutable_map_list_at(document, "endpoints"))
        if (auto t = tag_of(ep)) out.insert(*t);
    return out;
}

}  // namespace

const std::vector<std::string>& fixed_outbound_tags() {
    static const std::vector<std::string> tags = {"direct",        "block",         "auto",
                                                  "node-select",   "selectorMain",  "selectorOther",
                                                  "selectorAD",    "selectorPrivacy", "proxy-chain-out"};
    return tags;
}

RoutingMode routing_mode_from_key(const std::string& mode_key) {
    if (mode_key == "mode.direct") return RoutingMode::Direct;
    if (mode_key == "mode.split") return RoutingMode::Split;
    if (mode_key == "mode.global") return RoutingMode::Global;
    return RoutingMode::Smart;
}

std::string_view routing_mode_key(RoutingMode mode) {
    switch (mode) {
        case RoutingMode::Direct: return "mode.direct";
        case RoutingMode::Split: return "mode.split";
        case RoutingMode::Global: return "mode.global";
        case RoutingMode::Smart: break;
    }
    return "mode.smart";
}

const json* resolve_package_from_login_data(const json& login_data, std::optional<std::int64_t> product_sid) {
    const json* packages = json_member(login_data, "packages");
    if (!packages || !packages->is_array()) return nullptr;
    if (product_sid)
        for (const auto& p : *packages)
            if (p.is_object() && sid_matches(p, *product_sid)) return &p;
    for (const auto& p : *packages) {
        if (!p.is_object()) continue;
        const json* nodes = json_member(p, "node");
        if (nodes && nodes->is_array() && !nodes->empty()) return &p;
    }
    for (const auto& p : *packages)
        if (p.is_object()) return &p;
    return nullptr;
}

std::optional<std::string> resolve_node_tag_in_package(const json& package, const RenderSelection& selection) {
    auto nodes = mutable_map_list_at(package, "node");
    if (selection.node_id) {
        auto wanted = trim(*selection.node_id);
        if (!wanted.empty())
            for (const auto& n : nodes)
                if (get_string_value(n, "id") == wanted) return wanted;
    }
    for (const auto& n : nodes)
        if (auto id = get_string_value(n, "id")) return id;
    return std::nullopt;
}

std::optional<json> build_node_outbound(const json& node, const json& package, const RenderOptions& options) {
    auto id = get_string_value(node, "id");
    if (!id) return std::nullopt;
    auto type_text = get_string_value(node, "type");
    if (!type_text) return std::nullopt;
    const std::string type = to_lower_unicode(*type_text);
    std::optional<std::string> credential = get_string_value(node, "uuid");
    if (!credential) credential = get_string_value(package, "uuid");
    auto endpoint = resolve_endpoint(node);
    if (!endpoint) return std::nullopt;
    // The engine rejects ports outside 1-65535.
    if (endpoint->port < 1 || endpoint->port > 65535) return std::nullopt;
    if (!credential) return std::nullopt;
    const bool frag = options.tls_fragment_enabled;
    std::optional<json> built;
    if (type == "vless") built = build_vless(std::move(credential), *id, *endpoint, node, frag);
    else if (type == "vmess") built = build_vmess(std::move(credential), *id, *endpoint, node, frag);
    else if (type == "trojan") built = build_trojan(std::move(credential), *id, *endpoint, node, frag);
    else if (type == "anytls") built = build_anytls(std::move(credential), *id, *endpoint, node, frag);
    else if (type == "hysteria2") {
        std::optional<Hy2PinnedEndpoint> pin;
        if (auto it = options.hy2_pinned_endpoints.find(*id); it != options.hy2_pinned_endpoints.end()) pin = it->second;
        built = build_hysteria(std::move(credential), *id, *endpoint, node, options.hy2_port_hopping_enabled, pin);
    } else if (type == "shadowsocks") built = build_shadowsocks(std::move(credential), *id, *endpoint, node, options.current_utc_year);
    else if (type == "socks") built = build_socks(std::move(credential), *id, *endpoint);
    else if (type == "http") built = build_http(std::move(credential), *id, *endpoint);
    if (!built) return std::nullopt;
    // One node the engine refuses would make it refuse the whole configuration.
    if (auto why = outbound_engine_refusal(*built)) {
        if (!quiet_node_builders) spdlog::warn("[singbox] Skipping node '{}': {}", *id, *why);
        return std::nullopt;
    }
    return built;
}

DefaultNodeChoice resolve_default_node(const json& login_data, std::optional<std::int64_t> product_sid,
                                       const std::optional<std::string>& node_id) {
    DefaultNodeChoice choice;
    choice.package = resolve_package_from_login_data(login_data, product_sid);
    if (!choice.package) return choice;
    // Whether a node gets an outbound does not depend on the render options,
    // so default options decide it the same way every render does.
    RenderOptions probe;
    probe.current_utc_year = 2000;
    const auto& fixed = fixed_outbound_tags();
    auto buildable = [&](const json& node) -> std::optional<std::string> {
        auto id = get_string_value(node, "id");
        if (!id || std::find(fixed.begin(), fixed.end(), *id) != fixed.end()) return std::nullopt;
        quiet_node_builders = true;
        auto built = build_node_outbound(node, *choice.package, probe);
        quiet_node_builders = false;
        if (!built) return std::nullopt;
        return id;
    };
    std::vector<std::reference_wrapper<const json>> nodes;
    if (const json* list = json_member(*choice.package, "node"); list && list->is_array())
        for (const auto& n : *list)
            if (n.is_object()) nodes.push_back(std::cref(n));
    if (node_id) {
        auto wanted = trim(*node_id);
        if (!wanted.empty())
            for (const json& n : nodes)
                if (get_string_value(n, "id") == wanted && buildable(n)) {
                    choice.node_tag = wanted;
                    return choice;
                }
    }
    for (const json& n : nodes)
        if (auto id = buildable(n)) {
            choice.node_tag = id;
            return choice;
        }
    return choice;
}

// ---- inbounds -------------------------------------------------------------

void apply_system_proxy_inbound(json& document) {
    std::vector<json> kept;
    for (auto& in : mutable_map_list_at(document, "inbounds"))
        if (!inbound_type_is(in, "tun", true)) kept.push_back(std::move(in));
    document["inbounds"] = kept;
}

void ensure_loopback_excluded(json& inbound) {
    static const std::array<std::string, 2> required = {"127.0.0.0/8", "::1/128"};
    auto it = inbound.find("route_exclude_address");
    if (it != inbound.end() && it->is_array()) {
        for (const auto& r : required)
            if (std::find(it->begin(), it->end(), json(r)) == it->end()) it->push_back(r);
        return;
    }
    inbound["route_exclude_address"] = json::array({required[0], required[1]});
}

void apply_mixed_proxy_inbound(json& document, std::uint16_t port, bool allow_lan, bool set_system_proxy) {
    auto inbounds = mutable_map_list_at(document, "inbounds");
    auto it = std::find_if(inbounds.begin(), inbounds.end(), [](const json& in) { return inbound_type_is(in, "mixed", true); });
    if (it == inbounds.end()) it = inbounds.insert(inbounds.begin(), json::object());
    json& mixed = *it;
    mixed["type"] = "mixed";
    if (!get_string_value(mixed, "tag")) mixed["tag"] = "mixed-in";
    mixed["listen"] = allow_lan ? "0.0.0.0" : "127.0.0.1";
    mixed["listen_port"] = port;
    if (set_system_proxy) mixed["set_system_proxy"] = true;
    else mixed.erase("set_system_proxy");
    document["inbounds"] = inbounds;
}

// ---- selector groups ------------------------------------------------------

namespace {

json* outbound_tagged(std::vector<json>& outbounds, std::string_view tag) {
    for (auto& ob : outbounds)
        if (string_view_value(ob, "tag") == tag) return &ob;
    return nullptr;
}

// Writes the group's member list back as its trimmed, non-blank string entries
// followed by each of `extra` not named yet, and returns that list.
template <class Extra>
const json::array_t& extend_group_members(json& group, const Extra& extra) {
    json list = json::array();
    auto& out = list.get_ref<json::array_t&>();
    std::unordered_set<std::string_view> present;
    const auto old = group.find("outbounds");
    const std::size_t old_size = old != group.end() && old->is_array() ? old->size() : 0;
    out.reserve(old_size + extra.size());
    present.reserve(old_size + extra.size());
    // A JSON string lives on the heap, so views of the entries stay valid as the list grows.
    auto push = [&](std::string_view member) { out.emplace_back(std::string(member)); };
    auto view_of_last = [&] { return std::string_view(out.back().get_ref<const std::string&>()); };
    if (old_size > 0)
        for (const auto& e : *old) {
            if (!e.is_string()) continue;
            if (auto v = trim_view(e.get_ref<const std::string&>()); !v.empty()) {
                push(v);
                present.insert(view_of_last());
            }
        }
    for (const auto& t : extra)
        if (!present.contains(std::string_view(t))) {
            push(t);
            present.insert(view_of_last());
        }
    json& slot = group["outbounds"];
    slot = std::move(list);
    return slot.get_ref<const json::array_t&>();
}

}  // namespace

bool inject_node_ids_by_tag(std::vector<json>& outbounds, const std::string& group_tag,
                            const std::vector<std::string>& node_tags) {
    json* group = outbound_tagged(outbounds, group_tag);
    if (!group) return false;
    extend_group_members(*group, node_tags);
    return true;
}

void apply_selector_rule(std::vector<json>& outbounds, const std::string& tag, const std::string& wanted,
                         const std::vector<std::string>& members, const std::unordered_set<std::string_view>& existing) {
    std::vector<std::string_view> clean;
    std::unordered_set<std::string_view> in_clean;
    clean.reserve(members.size() + 1);
    in_clean.reserve(members.size() + 1);
    auto add = [&](std::string_view t) {
        // A member the engine cannot resolve would make it reject the configuration.
        if (!t.empty() && existing.contains(t) && in_clean.insert(t).second) clean.push_back(t);
    };
    for (const auto& m : members) add(trim_view(m));
    const std::string want = trim(wanted);
    add(want);
    // The wanted member when the group has it, else its first member, else "direct".
    auto pick_default = [&](const auto& list, auto view) {
        if (!want.empty())
            for (const auto& m : list)
                if (view(m) == want) return want;
        return list.empty() ? std::string("direct") : std::string(view(list.front()));
    };
    std::string def;
    json* group = outbound_tagged(outbounds, tag);
    if (group) {
        def = pick_default(extend_group_members(*group, clean),
                           [](const json& m) { return std::string_view(m.get_ref<const std::string&>()); });
    } else {
        def = pick_default(clean, [](std::string_view m) { return m; });
        json list = json::array();
        auto& out = list.get_ref<json::array_t&>();
        out.reserve(clean.size());
        for (auto c : clean) out.emplace_back(std::string(c));
        outbounds.push_back(json{{"tag", tag}, {"type", "selector"}, {"outbounds", std::move(list)}});
        group = &outbounds.back();
    }
    (*group)["default"] = def;
}

// ---- the renderer ---------------------------------------------------------

Result<std::optional<RuntimeConfigBuildResult>> render_runtime_config_from_template(
    const json& login_data, const RenderSettings& settings, const RenderSelection& selection, json document,
    const RenderOptions& options) {
    // Step 1: package and template.
    const json* package = resolve_package_from_login_data(login_data, selection.product_sid);
    if (!package) return std::optional<RuntimeConfigBuildResult>();
    if (!document.is_object()) return fail("SINGBOX_TEMPLATE_INVALID", "Template root must be a JSON object");

    // Step 2: legacy rule key.
    if (auto route = document.find("route"); route != document.end() && route->is_object())
        if (auto rules = route->find("rules"); rules != route->end() && rules->is_array())
            for (auto& r : *rules)
                if (r.is_object()) r.erase("override_destination");

    // Step 3: nodes and routing mode.
    std::vector<const json*> nodes;
    if (const json* list = json_member(*package, "node"); list && list->is_array())
        for (const auto& n : *list)
            if (n.is_object()) nodes.push_back(&n);
    const RoutingMode mode = routing_mode_from_key(selection.mode_key);

    // Step 4: the selected node (shared with the selector synchronisation).
    const DefaultNodeChoice choice = resolve_default_node(login_data, selection.product_sid, selection.node_id);
    const std::optional<std::string> node_tag = choice.node_tag;

    // Step 5: settings facts.
    RuntimeConfigBuildResult result;
    const std::string& region = settings.usage_region;
    result.region = (region == "iran" || region == "other" || region == "russia" || region == "mainland-china") ? region : "other";
    result.ad_block_state = settings.ad_block_primary_enabled ? "on" : "off";
    result.privacy_state = settings.privacy_protection_enabled ? "on" : "off";
    result.proxy_dns = usable_dns_setting("customProxyDns", settings.custom_proxy_dns, "defaultProxyDns");
    result.direct_dns = usable_dns_setting("customDirectDns", settings.custom_direct_dns, "defaultDirectDns");

    // Step 6: inbounds.
    if (settings.proxy_mode == "system-proxy") {
        apply_system_proxy_inbound(document);
        apply_mixed_proxy_inbound(document, settings.mixed_port, settings.allow_lan, true);
    } else {
        auto inbounds = mutable_map_list_at(document, "inbounds");
        bool found = false;
        for (auto& in : inbounds) {
            if (!inbound_type_is(in, "tun", false)) continue;
            found = true;
            if (!in.contains("auto_route") || !in["auto_route"].is_boolean()) in["auto_route"] = true;
            if (!in.contains("strict_route") || !in["strict_route"].is_boolean()) in["strict_route"] = true;
            if (!get_string_value(in, "stack")) in["stack"] = "system";
            ensure_loopback_excluded(in);
        }
        if (found) {
            document["inbounds"] = inbounds;
            json route = document.contains("route") && document["route"].is_object() ? document["route"] : json::object();
            route["auto_detect_interface"] = true;
            document["route"] = route;
        }
        apply_mixed_proxy_inbound(document, settings.mixed_port, settings.allow_lan, false);
    }

    // Step 7: node outbounds.
    std::vector<json> outbounds = mutable_map_list_at(document, "outbounds");
    std::optional<std::string> resolver_tag;
    if (const json* dns = json_member(document, "dns"); dns && dns->is_object())
        for (const auto& server : mutable_map_list_at(*dns, "servers")) {
            auto type = get_string_value(server, "type");
            auto tag = get_string_value(server, "tag");
            if (type && to_lower_unicode(*type) == "udp" && tag) {
                resolver_tag = tag;
                break;
            }
        }
    {
        std::vector<std::pair<std::string_view, const json*>> keys;
        keys.reserve(nodes.size());
        for (const json* n : nodes) keys.emplace_back(string_view_value(*n, "id").value_or(""), n);
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keys.size(); ++i) nodes[i] = keys[i].second;
    }
    std::unordered_set<std::string> taken = document_tags(document, outbounds);
    taken.reserve(taken.size() + fixed_outbound_tags().size() + nodes.size());
    for (const auto& t : fixed_outbound_tags()) taken.insert(t);
    std::vector<std::string> node_tags;
    node_tags.reserve(nodes.size());
    for (const json* node_ptr : nodes) {
        const json& node = *node_ptr;
        auto id = get_string_value(node, "id");
        // An id that another outbound already carries would make the engine reject the configuration.
        if (id && taken.contains(*id)) {
            log_skipped(node);
            continue;
        }
        auto built = build_node_outbound(node, *package, options);
        if (!built) {
            log_skipped(node);
            continue;
        }
        json& ob = *built;
        if (resolver_tag && !string_view_value(ob, "domain_resolver"))
            if (auto server = string_view_value(ob, "server"))
                if (string_view_value(ob, "type") != "hysteria2" || !is_ip_literal(*server))
                    ob["domain_resolver"] = *resolver_tag;
        auto tag = get_string_value(ob, "tag");
        if (tag) {
            taken.insert(*tag);
            node_tags.push_back(std::move(*tag));
        }
        outbounds.push_back(std::move(ob));
    }

    // Step 8: node lists.
    const bool has_main = inject_node_ids_by_tag(outbounds, "selectorMain", node_tags);
    const bool has_auto = inject_node_ids_by_tag(outbounds, "auto", node_tags);
    if (!has_main && !has_auto) inject_node_ids_by_tag(outbounds, "node-select", node_tags);
    // A group left without members would be rejected; it falls back to "direct".
    {
        const bool has_direct = std::any_of(outbounds.begin(), outbounds.end(),
                                            [](const json& ob) { return string_view_value(ob, "tag") == "direct"; });
        // Latency groups probe the build's connectivity address, whatever host the template names.
        static const std::optional<std::string> latency_url = build_config_optional_string("latencyTestUrl");
        for (auto& ob : outbounds) {
            auto type = string_view_value(ob, "type");
            if (type && *type == "urltest" && latency_url) ob["url"] = *latency_url;
            if (!has_direct || !type || (*type != "urltest" && *type != "selector")) continue;
            const auto members = ob.find("outbounds");
            const bool named = members != ob.end() && members->is_array() &&
                               std::any_of(members->begin(), members->end(), [](const json& m) {
                                   return m.is_string() && !trim_view(m.get_ref<const std::string&>()).empty();
                               });
            if (!named) ob["outbounds"] = json::array({"direct"});
        }
    }

    // Step 9: selector groups.
    {
        // Views of the outbounds' own tag strings, which stay in place while groups are added.
        std::vector<std::string> endpoint_tags;
        for (const auto& ep : mutable_map_list_at(document, "endpoints"))
            if (auto t = tag_of(ep)) endpoint_tags.push_back(std::move(*t));
        std::unordered_set<std::string_view> existing(endpoint_tags.begin(), endpoint_tags.end());
        existing.reserve(outbounds.size() + endpoint_tags.size() + 4);
        for (const auto& ob : outbounds)
            if (auto t = string_view_value(ob, "tag")) existing.insert(*t);
        auto has = [&](std::string_view t) { return existing.contains(t); };
        const std::string preferred = node_tag && has(*node_tag) ? *node_tag : "direct";
        const std::string fallback = has("auto") ? "auto" : "direct";
        std::string main_default = "direct", other_default = "direct";
        switch (mode) {
            case RoutingMode::Direct: break;
            case RoutingMode::Split: main_default = preferred; break;
            case RoutingMode::Smart: main_default = fallback; break;
            case RoutingMode::Global: main_default = other_default = preferred; break;
        }
        std::vector<std::string> main_members = {"auto", "direct"};
        main_members.insert(main_members.end(), node_tags.begin(), node_tags.end());
        apply_selector_rule(outbounds, "selectorMain", main_default, main_members, existing);
        existing.insert("selectorMain");
        std::vector<std::string> other_members = {"selectorMain", "auto", "direct"};
        other_members.insert(other_members.end(), node_tags.begin(), node_tags.end());
        apply_selector_rule(outbounds, "selectorOther", other_default, other_members, existing);
        existing.insert("selectorOther");
        apply_selector_rule(outbounds, "selectorAD", settings.ad_block_primary_enabled ? "block" : "direct",
                            {"direct", "block"}, existing);
        existing.insert("selectorAD");
        apply_selector_rule(outbounds, "selectorPrivacy", settings.privacy_protection_enabled ? "block" : "direct",
                            {"direct", "block"}, existing);
        document["outbounds"] = json(std::move(outbounds));
    }

    // Steps 10 to 15: DNS, rule sets, custom rules, proxy chain.
    if (auto st = apply_secure_dns(document, result.proxy_dns); !st) return std::unexpected(st.error());
    if (auto st = apply_direct_dns(document, result.direct_dns); !st) return std::unexpected(st.error());
    localize_remote_rule_sets(document, options.app_data_dir, options.resource_dir);
    if (settings.custom_rules_enabled) apply_custom_rule_files(document, options.app_data_dir);
    if (auto st = apply_proxy_chain_outbound(document, options.app_data_dir, settings, mode); !st)
        return std::unexpected(st.error());

    // Step 16: a direct route for the device-report endpoint.
    if (auto host = url_host(build_config_string("reportUrl"))) {
        json rule{{"domain", json::array({*host})}, {"outbound", "direct"}};
        auto route = document.find("route");
        if (route != document.end() && route->is_object()) {
            json rules = route->contains("rules") && (*route)["rules"].is_array() ? (*route)["rules"] : json::array();
            rules.insert(rules.begin(), rule);
            (*route)["rules"] = rules;
        } else {
            document["route"] = json{{"rules", json::array({rule})}};
        }
    }

    // Step 16b: LAN peers stay off this machine's own services.
    if (settings.allow_lan) apply_lan_sharing_guard(document, own_address_rule_set_path(options.app_data_dir));

    // Step 17: engine sections.
    {
        json experimental = document.contains("experimental") && document["experimental"].is_object() ? document["experimental"] : json::object();
        json cache = experimental.contains("cache_file") && experimental["cache_file"].is_object() ? experimental["cache_file"] : json::object();
        cache["enabled"] = true;
        cache["path"] = to_valid_utf8((options.app_data_dir / "sing-box" / "cache" / "cache.db").string());
        experimental["cache_file"] = cache;
        json clash = experimental.contains("clash_api") && experimental["clash_api"].is_object() ? experimental["clash_api"] : json::object();
        std::string controller = options.clash_api_external_controller ? trim(*options.clash_api_external_controller) : std::string();
        clash["external_controller"] = controller.empty() ? std::string("127.0.0.1:16756") : controller;
        clash["secret"] = trim(options.clash_api_secret);
        experimental["clash_api"] = clash;
        document["experimental"] = experimental;
        json log = document.contains("log") && document["log"].is_object() ? document["log"] : json::object();
        log["level"] = settings.diagnostic_debug_enabled ? "debug" : "info";
        document["log"] = log;
        if (!document.contains("route") || !document["route"].is_object()) document["route"] = json::object();
        document["route"]["find_process"] = true;
        document["route"]["auto_detect_interface"] = true;
    }

    // Step 18: output.
    result.has_tun_inbound = config_has_inbound_type(document, "tun");
    result.has_mixed_inbound = config_has_inbound_type(document, "mixed");
    auto text = encode_config(document);
    if (!text) return std::unexpected(text.error());
    result.config_text = std::move(*text);
    if (auto sid = finite_number(json_member(*package, "sid"))) result.product_sid = saturating_i64(*sid);
    result.node_tag = node_tag;
    if (const json* list = json_member(*package, "node"); list && list->is_array())
        result.node_count = static_cast<std::size_t>(std::count_if(list->begin(), list->end(), [](const json& n) { return n.is_object(); }));
    result.routing_mode = mode;
    return std::optional<RuntimeConfigBuildResult>(std::move(result));
}

// ---- inputs from the application ------------------------------------------

Result<RenderOptions> render_options(App& app) {
    auto stored = stored_render_settings(app);
    if (!stored) return std::unexpected(stored.error());
    return render_options(app, *stored);
}

Result<RenderOptions> render_options(App& app, const RenderSettings& stored) {
    RenderOptions o;
    auto data = app.dir(AppDir::Data);
    if (!data) return fail("APP_STORE_READ_FAILED", "Failed to resolve app data directory", json{{"reason", "unknown path"}});
    o.app_data_dir = *data;
    o.resource_dir = app.dir(AppDir::Resource);
    o.platform = "linux";
    if (const char* v = std::getenv("SINGBOX_CLASH_API_EXTERNAL_CONTROLLER"); v && is_valid_utf8(v)) {
        auto t = trim(v);
        if (!t.empty()) o.clash_api_external_controller = t;
    }
    o.clash_api_secret = render_control_api_secret();
    o.current_utc_year = utc_year_now();
    o.strict_route_enabled = stored.strict_route_enabled;
    o.hy2_port_hopping_enabled = stored.hy2_port_hopping_enabled;
    o.tls_fragment_enabled = stored.tls_fragment_enabled;
    return o;
}

Task<Result<std::optional<RenderInputs>>> prepare_render_inputs(App& app, const json& login_data,
                                                                const RenderSettings& settings,
                                                                const RenderSelection& selection) {
    using R = Result<std::optional<RenderInputs>>;
    if (!resolve_package_from_login_data(login_data, selection.product_sid)) co_return R(std::nullopt);
    auto document = read_region_template(app, settings.usage_region);
    if (!document) co_return std::unexpected(document.error());
    auto options = render_options(app);
    if (!options) co_return std::unexpected(options.error());
    auto running = active_runtime_config(app.state());
    options->hy2_pinned_endpoints = co_await resolve_hy2_port_hopping_pins(settings, login_data, selection, running);
    co_return R(RenderInputs{std::move(*document), std::move(*options)});
}

Task<Result<std::optional<std::string>>> render_config_from_state(App& app, const json& login_data,
                                                                  const RenderSettings& settings,
                                                                  const RenderSelection& selection) {
    using R = Result<std::optional<std::string>>;
    auto inputs = co_await prepare_render_inputs(app, login_data, settings, selection);
    if (!inputs) co_return std::unexpected(inputs.error());
    if (!*inputs) co_return R(std::nullopt);
    auto rendered = render_runtime_config_from_template(login_data, settings, selection,
                                                        std::move((*inputs)->template_document), (*inputs)->options);
    if (!rendered) co_return std::unexpected(rendered.error());
    if (!*rendered) co_return R(std::nullopt);
    co_return R(std::move((*rendered)->config_text));
}

Result<std::optional<RuntimeConfigBuildResult>> render_for_start(App& app, const json& login_data,
                                                                 const RenderSettings& settings,
                                                                 const RenderSelection& selection) {
    auto inputs = app.executor().block_on(prepare_render_inputs(app, login_data, settings, selection));
    if (!inputs) return std::unexpected(inputs.error());
    if (!*inputs) return std::optional<RuntimeConfigBuildResult>();
    return render_runtime_config_from_template(login_data, settings, selection, std::move((*inputs)->template_document),
                                               (*inputs)->options);
}

Task<Result<std::string>> render_current_start_config(App& app, std::optional<std::uint16_t> port) {
    auto state = co_await app.blocking([&app] { return load_render_state(app); });
    if (!state) co_return std::unexpected(state.error());
    auto not_found = [] {
        return app_error("SINGBOX_CONFIG_NOT_FOUND", "Missing sing-box runtime config and no login cache available");
    };
    if (!state->login_data) co_return std::unexpected(not_found());
    if (port) state->settings.mixed_port = *port;
    if (auto ready = co_await ensure_start_templates(app); !ready) co_return std::unexpected(ready.error());
    auto text = co_await render_config_from_state(app, *state->login_data, state->settings, state->selection);
    if (!text) co_return std::unexpected(text.error());
    if (!*text) co_return std::unexpected(not_found());
    co_return std::move(**text);
}

}  // namespace ravu2::singbox
