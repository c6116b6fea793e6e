// The route and DNS rules of the LAN sharing guard.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "singbox/lan_guard.hpp"
#include "singbox/render_json.hpp"

namespace ravu2::singbox {

namespace {

// The tags of every mixed inbound: each takes requests that may come from the network.
json mixed_inbound_tags(const json& document) {
    json tags = json::array();
    for (const auto& in : mutable_map_list_at(document, "inbounds"))
        if (auto type = get_string_value(in, "type"); type && to_lower_unicode(*type) == "mixed")
            if (auto tag = get_string_value(in, "tag")) tags.push_back(*tag);
    return tags;
}

json& object_member(json& parent, const char* key) {
    if (!parent.contains(key) || !parent[key].is_object()) parent[key] = json::object();
    return parent[key];
}

// `front` put ahead of the list under `key` (a list that is not one is replaced).
void prepend_rules(json& section, const char* key, const std::vector<json>& front) {
    json rules = section.contains(key) && section[key].is_array() ? section[key] : json::array();
    json::array_t joined = front;
    for (auto& rule : rules) joined.push_back(std::move(rule));
    section[key] = std::move(joined);
}

// The DNS rules that answer a marker name: "no error" while the engine's list
// holds it, "no such name" otherwise. Nothing else is ever asked for in the zone.
void apply_marker_answers(json& document) {
    const json zone = json::array({"." + std::string(kOwnAddressMarkerZone)});
    const json held{{"type", "logical"},
                    {"mode", "and"},
                    {"rules", json::array({json{{"domain_suffix", zone}},
                                           json{{"rule_set", json::array({std::string(kOwnAddressRuleSetTag)})},
                                                {"rule_set_ip_cidr_match_source", true}}})},
                    {"action", "predefined"},
                    {"rcode", "NOERROR"}};
    const json not_held{{"domain_suffix", zone}, {"action", "predefined"}, {"rcode", "NXDOMAIN"}};
    prepend_rules(object_member(document, "dns"), "rules", {held, not_held});
}

// In TUN mode the engine's routes take every packet of this machine that no
// more specific route of the kernel's main table claims; DNS (port 53) always.
// Route exclusions split the TUN's default route into prefixes that outrank the
// LAN's own route, and then the proxy's answers to a device on the network go
// into the tunnel instead of out to it. The loopback exclusions alone never
// matter (the kernel's local table delivers loopback before any routing rule),
// so when they are all there is they are left out: with them gone the LAN's
// route carries those answers. A template's own exclusions are kept as they are.
void keep_answers_to_the_network_on_its_route(json& document) {
    if (!document.contains("inbounds") || !document["inbounds"].is_array()) return;
    for (auto& in : document["inbounds"]) {
        auto type = in.is_object() ? get_string_value(in, "type") : std::nullopt;
        if (!type || *type != "tun" || !in.contains("route_exclude_address") || !in["route_exclude_address"].is_array()) continue;
        const auto& excluded = in["route_exclude_address"];
        if (std::ranges::all_of(excluded, [](const json& e) { return e == "127.0.0.0/8" || e == "::1/128"; }))
            in.erase("route_exclude_address");
    }
}

}  // namespace

void apply_lan_sharing_guard(json& document, const std::filesystem::path& own_addresses_file) {
    const json mixed_tags = mixed_inbound_tags(document);
    if (mixed_tags.empty()) return;
    // This machine's own addresses change while the engine runs (a DHCP renewal,
    // another network, a new interface), so they live in a rule set the engine
    // reloads when its file changes; the file follows the address list.
    const std::string own_tag(kOwnAddressRuleSetTag);
    json& route = object_member(document, "route");
    json rule_sets = route.contains("rule_set") && route["rule_set"].is_array() ? route["rule_set"] : json::array();
    rule_sets.push_back(json{{"type", "local"}, {"tag", own_tag}, {"format", "source"}, {"path", to_valid_utf8(own_addresses_file.string())}});
    route["rule_set"] = rule_sets;

    const json from_lan = json::array({json{{"inbound", mixed_tags}},
                                       json{{"source_ip_cidr", json::array({"127.0.0.0/8", "::1/128"})}, {"invert", true}},
                                       json{{"rule_set", json::array({own_tag})}, {"rule_set_ip_cidr_match_source", true}, {"invert", true}}});
    auto when_from_lan = [&](json condition, json action) {
        json parts = from_lan;
        parts.push_back(std::move(condition));
        json rule{{"type", "logical"}, {"mode", "and"}, {"rules", std::move(parts)}};
        rule.update(action);
        return rule;
    };
    const json reject{{"action", "reject"}};
    // The engine routes a UDP association once, by its first datagram: each one
    // from the network is tied to that first, checked destination, so a later
    // datagram cannot go anywhere else.
    const json pin = when_from_lan(json{{"network", json::array({"udp"})}}, json{{"action", "route-options"}, {"udp_connect", true}});
    // Connecting to an unspecified address reaches this machine as well, and a
    // multicast or broadcast datagram reaches its own services among others. No
    // peer needs an IPv4-mapped destination: it reaches this machine's IPv4
    // sockets under a form the IPv4 entries do not match.
    const json refused = json::array({"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32", "::/128",
                                      "::1/128", "fe80::/10", "ff00::/8", "::ffff:0:0/96"});
    const json refuse = when_from_lan(json{{"ip_cidr", refused}, {"domain", json::array({"localhost"})}, {"domain_suffix", json::array({".localhost"})}}, reject);
    const json refuse_own = when_from_lan(json{{"rule_set", json::array({own_tag})}}, reject);
    // The marker names are only for asking the engine about its list.
    const json refuse_marker{{"domain_suffix", json::array({"." + std::string(kOwnAddressMarkerZone)})}, {"action", "reject"}};
    // A name is resolved here so that one pointing at this machine is refused too;
    // the connection keeps the name for the outbound that carries it.
    const json resolve{{"type", "logical"}, {"mode", "and"}, {"rules", from_lan}, {"action", "resolve"}};
    prepend_rules(route, "rules", {pin, refuse_marker, refuse, refuse_own, resolve, refuse, refuse_own});
    apply_marker_answers(document);
    keep_answers_to_the_network_on_its_route(document);
}

}  // namespace ravu2::singbox
