// The renderer's group steps: the nodes into the template's node groups, and
// the four switched selectors the pages and the tray move.
#include <algorithm>
#include <unordered_set>

#include "core/build_config.hpp"
#include "core/text.hpp"
#include "singbox/render.hpp"
#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"

namespace ravu2::singbox {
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

// The defaults of the main and the other selector for a routing mode.
std::pair<std::string, std::string> selector_defaults(RoutingMode mode, const std::string& preferred,
                                                      const std::string& fallback) {
    std::string main_default = "direct", other_default = "direct";
    switch (mode) {
        case RoutingMode::Direct: break;
        case RoutingMode::Split: main_default = preferred; break;
        case RoutingMode::Smart: main_default = fallback; break;
        case RoutingMode::Global: main_default = other_default = preferred; break;
    }
    return {main_default, other_default};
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

void fill_node_groups(std::vector<json>& outbounds, const std::vector<std::string>& node_tags) {
    const bool has_main = inject_node_ids_by_tag(outbounds, "selectorMain", node_tags);
    const bool has_auto = inject_node_ids_by_tag(outbounds, "auto", node_tags);
    if (!has_main && !has_auto) inject_node_ids_by_tag(outbounds, "node-select", node_tags);
    // A group left without members would be rejected; it falls back to "direct".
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

void apply_selector_groups(RenderContext& ctx) {
    std::vector<json>& outbounds = ctx.outbounds;
    const std::vector<std::string>& node_tags = ctx.node_tags;
    // Views of the outbounds' own tag strings, which stay in place while groups are added.
    std::vector<std::string> endpoint_tags;
    for (const auto& ep : mutable_map_list_at(ctx.document, "endpoints"))
        if (auto t = get_string_value(ep, "tag")) endpoint_tags.push_back(std::move(*t));
    std::unordered_set<std::string_view> existing(endpoint_tags.begin(), endpoint_tags.end());
    existing.reserve(outbounds.size() + endpoint_tags.size() + 4);
    for (const auto& ob : outbounds)
        if (auto t = string_view_value(ob, "tag")) existing.insert(*t);
    auto has = [&](std::string_view t) { return existing.contains(t); };
    const std::string preferred = ctx.node_tag && has(*ctx.node_tag) ? *ctx.node_tag : "direct";
    const std::string fallback = has("auto") ? "auto" : "direct";
    const auto [main_default, other_default] = selector_defaults(ctx.mode, preferred, fallback);
    std::vector<std::string> main_members = {"auto", "direct"};
    main_members.insert(main_members.end(), node_tags.begin(), node_tags.end());
    apply_selector_rule(outbounds, "selectorMain", main_default, main_members, existing);
    existing.insert("selectorMain");
    std::vector<std::string> other_members = {"selectorMain", "auto", "direct"};
    other_members.insert(other_members.end(), node_tags.begin(), node_tags.end());
    apply_selector_rule(outbounds, "selectorOther", other_default, other_members, existing);
    existing.insert("selectorOther");
    apply_selector_rule(outbounds, "selectorAD", ctx.settings.ad_block_primary_enabled ? "block" : "direct",
                        {"direct", "block"}, existing);
    existing.insert("selectorAD");
    apply_selector_rule(outbounds, "selectorPrivacy", ctx.settings.privacy_protection_enabled ? "block" : "direct",
                        {"direct", "block"}, existing);
    ctx.document["outbounds"] = json(std::move(outbounds));
}

}  // namespace ravu2::singbox
