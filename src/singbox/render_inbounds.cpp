// The renderer's inbound step: the local mixed proxy either mode listens on,
// and in TUN mode the routing keys of the template's TUN inbounds.
#include <algorithm>
#include <array>

#include "core/json_values.hpp"
#include "singbox/render.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace {

// The template's TUN inbounds route everything but loopback, unless the
// template says otherwise; the route then follows the default interface.
void apply_tun_inbounds(json& document) {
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
    if (!found) return;
    document["inbounds"] = inbounds;
    json route = document.contains("route") && document["route"].is_object() ? document["route"] : json::object();
    route["auto_detect_interface"] = true;
    document["route"] = route;
}

}  // namespace

bool inbound_type_is(const json& inbound, std::string_view type, bool fold_case) {
    const json* t = json_member(inbound, "type");
    if (!t || !t->is_string()) return false;
    auto v = trim(t->get_ref<const std::string&>());
    return fold_case ? to_lower_unicode(v) == type : v == type;
}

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

void apply_inbounds(RenderContext& ctx) {
    const RenderSettings& settings = ctx.settings;
    if (settings.proxy_mode == "system-proxy") {
        apply_system_proxy_inbound(ctx.document);
        apply_mixed_proxy_inbound(ctx.document, settings.mixed_port, settings.allow_lan, true);
    } else {
        apply_tun_inbounds(ctx.document);
        apply_mixed_proxy_inbound(ctx.document, settings.mixed_port, settings.allow_lan, false);
    }
}

}  // namespace ravu2::singbox
