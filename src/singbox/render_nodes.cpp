// The renderer's node steps: which package and node a render uses, and one
// engine outbound per node record the builders can turn into one.
#include <algorithm>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/json_values.hpp"
#include "core/text.hpp"
#include "singbox/hysteria2.hpp"
#include "singbox/outbound_builders.hpp"
#include "singbox/render.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"

namespace ravu2::singbox {
namespace {

// The sid may be stored as a number or as text, and its fraction is cut off before comparing: 7,
// "7" and 7.9 all match 7. A missing or non-numeric sid matches nothing.
bool sid_matches(const json& package, std::int64_t product_sid) {
    auto n = finite_number(json_member(package, "sid"));
    return n && saturating_i64(*n) == product_sid;
}

void log_skipped(const json& node) {
    spdlog::warn("[sing-box] Skipped node with unsupported or incomplete config: id={} type={}",
                 debug_optional(get_string_value(node, "id")), debug_optional(get_string_value(node, "type")));
}

// The tags of every outbound and endpoint of the document.
std::unordered_set<std::string> document_tags(const json& document, const std::vector<json>& outbounds) {
    // The outbounds come as a separate list because the caller has already copied them out of the
    // document to work on. Entries without a usable tag add nothing.
    std::unordered_set<std::string> out;
    for (const auto& ob : outbounds)
        if (auto t = get_string_value(ob, "tag")) out.insert(*t);
    for (const auto& ep : mutable_map_list_at(document, "endpoints"))
        if (auto t = get_string_value(ep, "tag")) out.insert(*t);
    return out;
}

// The tag of the template's first plain DNS server, which resolves node server names.
std::optional<std::string> node_resolver_tag(const json& document) {
    // Servers are tried in document order, and one without a tag is passed over because an
    // outbound could not refer to it. With no match the node outbounds get no resolver from here.
    if (const json* dns = json_member(document, "dns"); dns && dns->is_object())
        for (const auto& server : mutable_map_list_at(*dns, "servers")) {
            auto type = get_string_value(server, "type");
            auto tag = get_string_value(server, "tag");
            if (type && to_lower_unicode(*type) == "udp" && tag) return tag;
        }
    return std::nullopt;
}

// Sorts by the bytes of the trimmed id, so "10" comes before "9", and a record without an id sorts
// first as an empty text. The keys are views into the records, read once per node, so the records
// must not change during the sort. Stability keeps records with equal ids in the order they were
// listed.
void sort_nodes_by_id(std::vector<const json*>& nodes) {
    std::vector<std::pair<std::string_view, const json*>> keys;
    keys.reserve(nodes.size());
    for (const json* n : nodes) keys.emplace_back(string_view_value(*n, "id").value_or(""), n);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keys.size(); ++i) nodes[i] = keys[i].second;
}

}  // namespace

// These names are reserved: a node whose id equals one of them is neither chosen as the default
// nor given an outbound, since its tag would clash with the group or outbound of that name.
const std::vector<std::string>& fixed_outbound_tags() {
    static const std::vector<std::string> tags = {"direct",        "block",         "auto",
                                                  "node-select",   "selectorMain",  "selectorOther",
                                                  "selectorAD",    "selectorPrivacy", "proxy-chain-out"};
    return tags;
}

// Tries three choices in turn: the package with the wanted sid, the first one with a non-empty
// node list, then the first object. A sid match wins even when its node list is empty, and a sid
// that is not found falls through to the other two. The result points into login_data, which must
// outlive it.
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

// Only looks at ids: the wanted one when the package has it, otherwise the first node that has an
// id. It does not check that an outbound can be built, which is what resolve_default_node adds.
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

// Each node outbound is made here, for the render and for the default-node probe alike, so both
// apply the same conditions. A record needs an id, a type, an endpoint with a valid port and a
// credential; the type is compared in lower case, so "VLESS" and "vless" are the same.
std::optional<json> build_node_outbound(const json& node, const json& package, const RenderOptions& options, SkipLog log) {
    auto id = get_string_value(node, "id");
    if (!id) return std::nullopt;
    auto type_text = get_string_value(node, "type");
    if (!type_text) return std::nullopt;
    const std::string type = to_lower_unicode(*type_text);
    // The node's own uuid comes first and the package's is the fallback. With neither, the node is
    // given up below whatever its type, socks and http included.
    std::optional<std::string> credential = get_string_value(node, "uuid");
    if (!credential) credential = get_string_value(package, "uuid");
    auto endpoint = resolve_endpoint(node);
    if (!endpoint) return std::nullopt;
    // The engine rejects ports outside 1-65535.
    if (endpoint->port < 1 || endpoint->port > 65535) return std::nullopt;
    if (!credential) return std::nullopt;
    const bool frag = options.tls_fragment_enabled;
    std::optional<json> built;
    if (type == "vless") built = build_vless(std::move(credential), *id, *endpoint, node, frag, log);
    else if (type == "vmess") built = build_vmess(std::move(credential), *id, *endpoint, node, frag, log);
    else if (type == "trojan") built = build_trojan(std::move(credential), *id, *endpoint, node, frag, log);
    else if (type == "anytls") built = build_anytls(std::move(credential), *id, *endpoint, node, frag);
    else if (type == "hysteria2") {
        std::optional<Hy2PinnedEndpoint> pin;
        // Pins are keyed by the trimmed node id; without an entry the pin stays empty and the
        // builder gets the plain endpoint.
        if (auto it = options.hy2_pinned_endpoints.find(*id); it != options.hy2_pinned_endpoints.end()) pin = it->second;
        built = build_hysteria(std::move(credential), *id, *endpoint, node, options.hy2_port_hopping_enabled, pin);
    } else if (type == "shadowsocks") built = build_shadowsocks(std::move(credential), *id, *endpoint, node, options.current_utc_year, log);
    else if (type == "socks") built = build_socks(std::move(credential), *id, *endpoint);
    else if (type == "http") built = build_http(std::move(credential), *id, *endpoint);
    // An unknown type matches no branch and ends here too, just like a builder that returned
    // nothing.
    if (!built) return std::nullopt;
    // One node the engine refuses would make it refuse the whole configuration.
    if (auto why = outbound_engine_refusal(*built)) {
        if (log == SkipLog::Warn) spdlog::warn("[singbox] Skipping node '{}': {}", *id, *why);
        return std::nullopt;
    }
    return built;
}

// Prefers the wanted node, but only when it can be built; otherwise takes the first buildable node
// in package order. With nodes A (no endpoint) and B (complete), asking for A gives B. The package
// is filled in even when no node qualifies, so the caller must check the two fields separately.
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
    // Returns the id of a node that would get an outbound. The built outbound is thrown away, and
    // SkipLog::Quiet keeps the probe from logging a refusal.
    auto buildable = [&](const json& node) -> std::optional<std::string> {
        auto id = get_string_value(node, "id");
        if (!id || std::find(fixed.begin(), fixed.end(), *id) != fixed.end()) return std::nullopt;
        if (!build_node_outbound(node, *choice.package, probe, SkipLog::Quiet)) return std::nullopt;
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

// ctx.package must be set before this step, as it is dereferenced unchecked. The node pointers
// lead into the login data, so that has to stay in place for the whole render.
void read_nodes_and_routing(RenderContext& ctx) {
    if (const json* list = json_member(*ctx.package, "node"); list && list->is_array())
        for (const auto& n : *list)
            if (n.is_object()) ctx.nodes.push_back(&n);
    ctx.mode = routing_mode_from_key(ctx.selection.mode_key);
    // The same choice the selector synchronisation makes.
    ctx.node_tag = resolve_default_node(ctx.login_data, ctx.selection.product_sid, ctx.selection.node_id).node_tag;
}

void add_node_outbounds(RenderContext& ctx) {
    std::vector<json>& outbounds = ctx.outbounds;
    outbounds = mutable_map_list_at(ctx.document, "outbounds");
    const std::optional<std::string> resolver_tag = node_resolver_tag(ctx.document);
    // Sorting comes before building because the outbounds and ctx.node_tags take their order from
    // it. It also settles duplicates: of two records with the same id, the first that builds takes
    // the tag and the later one is skipped.
    sort_nodes_by_id(ctx.nodes);
    std::unordered_set<std::string> taken = document_tags(ctx.document, outbounds);
    taken.reserve(taken.size() + fixed_outbound_tags().size() + ctx.nodes.size());
    // The fixed names count as taken even when the template has no outbound with that tag yet.
    for (const auto& t : fixed_outbound_tags()) taken.insert(t);
    ctx.node_tags.reserve(ctx.nodes.size());
    for (const json* node_ptr : ctx.nodes) {
        const json& node = *node_ptr;
        auto id = get_string_value(node, "id");
        // An id that another outbound already carries would make the engine reject the configuration.
        if (id && taken.contains(*id)) {
            log_skipped(node);
            continue;
        }
        auto built = build_node_outbound(node, *ctx.package, ctx.options);
        if (!built) {
            log_skipped(node);
            continue;
        }
        json& ob = *built;
        // A resolver set by the builder is left alone, and an outbound without a server needs
        // none. A hysteria2 outbound gets one only when its server is a host name; the other types
        // get it for an IP server as well.
        if (resolver_tag && !string_view_value(ob, "domain_resolver"))
            if (auto server = string_view_value(ob, "server"))
                if (string_view_value(ob, "type") != "hysteria2" || !is_ip_literal(*server))
                    ob["domain_resolver"] = *resolver_tag;
        // The tag is copied out here because ob is moved into the list below. Only a node that was
        // really built reserves its tag, so a failed record does not block a later one with the
        // same id.
        auto tag = get_string_value(ob, "tag");
        if (tag) {
            taken.insert(*tag);
            ctx.node_tags.push_back(std::move(*tag));
        }
        outbounds.push_back(std::move(ob));
    }
}

}  // namespace ravu2::singbox
