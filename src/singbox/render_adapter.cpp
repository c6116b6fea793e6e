// The renderer's links to records and services kept by other parts of the
// core: the stored settings and selection, the login cache, the control-API
// secret and the region templates. Only this file changes when those move.


#include "core/build_config.hpp"
#include "control_api/control_api.hpp"
#include "singbox/region_templates.hpp"
#include "singbox/render.hpp"
#include "singbox/start_files.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "singbox/render_json.hpp"
#include "core/text.hpp"

namespace ravu2::singbox {
namespace {

// A value of another type counts as missing, so null or a number gives the fallback. An empty
// string is a string and is kept.
std::string str(const json& j, const char* key, const std::string& fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Accepts only JSON true and false; 1 or "true" gives the fallback.
bool flag(const json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Takes whole numbers from 0 to 65535. A string such as "1080" or a fraction such as 1080.0 gives
// the fallback.
std::uint16_t port(const json& j, const char* key, std::uint16_t fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return fallback;
    auto v = it->get<std::int64_t>();
    // The range is tested before narrowing, since a bare cast would turn 70000 into 4464. Unsigned
    // values too large for int64 arrive here as negative numbers and are refused as well.
    return v >= 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
}

}  // namespace

// Every read passes the field's own current value as the fallback, so the defaults live in
// RenderSettings alone. A new setting needs its line here, or it silently keeps its default.
RenderSettings render_settings_from_json(const json& s) {
    RenderSettings r;
    if (!s.is_object()) return r;
    r.usage_region = str(s, "usageRegion", r.usage_region);
    r.ad_block_primary_enabled = flag(s, "adBlockPrimaryEnabled", r.ad_block_primary_enabled);
    r.privacy_protection_enabled = flag(s, "privacyProtectionEnabled", r.privacy_protection_enabled);
    r.custom_proxy_dns = str(s, "customProxyDns", r.custom_proxy_dns);
    r.custom_direct_dns = str(s, "customDirectDns", r.custom_direct_dns);
    r.proxy_mode = str(s, "proxyMode", r.proxy_mode);
    r.mixed_port = port(s, "mixedPort", r.mixed_port);
    r.allow_lan = flag(s, "allowLan", r.allow_lan);
    r.custom_rules_enabled = flag(s, "customRulesEnabled", r.custom_rules_enabled);
    r.proxy_chain_mode = str(s, "proxyChainMode", r.proxy_chain_mode);
    r.proxy_chain_custom_protocol = str(s, "proxyChainCustomProtocol", r.proxy_chain_custom_protocol);
    r.proxy_chain_custom_server = str(s, "proxyChainCustomServer", r.proxy_chain_custom_server);
    // A stored 0 passes through as 0; apply_custom_chain is where it becomes 1080.
    r.proxy_chain_custom_port = port(s, "proxyChainCustomPort", r.proxy_chain_custom_port);
    r.proxy_chain_custom_username = str(s, "proxyChainCustomUsername", r.proxy_chain_custom_username);
    r.proxy_chain_custom_password = str(s, "proxyChainCustomPassword", r.proxy_chain_custom_password);
    r.proxy_chain_custom_method = str(s, "proxyChainCustomMethod", r.proxy_chain_custom_method);
    r.diagnostic_debug_enabled = flag(s, "diagnosticDebugEnabled", r.diagnostic_debug_enabled);
    r.strict_route_enabled = flag(s, "strictRouteEnabled", r.strict_route_enabled);
    r.hy2_port_hopping_enabled = flag(s, "hy2PortHoppingEnabled", r.hy2_port_hopping_enabled);
    r.tls_fragment_enabled = flag(s, "tlsFragmentEnabled", r.tls_fragment_enabled);
    return r;
}

// Absent or wrongly typed ids leave their fields untouched: a "productSid" of "12" is ignored
// because it is a string, not an integer.
RenderSelection render_selection_from_json(const json& s) {
    RenderSelection r;
    if (!s.is_object()) return r;
    r.mode_key = str(s, "modeKey", r.mode_key);
    if (auto it = s.find("nodeId"); it != s.end() && it->is_string()) r.node_id = it->get<std::string>();
    if (auto it = s.find("productSid"); it != s.end() && it->is_number_integer()) r.product_sid = it->get<std::int64_t>();
    return r;
}

// Goes through the JSON form so that both entry points share one mapping. The key names written by
// settings::to_json therefore have to match those read above; a mismatch raises no error and
// yields the default.
RenderSettings render_settings_from(const settings::Settings& s) { return render_settings_from_json(settings::to_json(s)); }

// Copies the fields directly, without the JSON detour the settings take, so no type checks apply
// here.
RenderSelection render_selection_from(const UserSelection& s) {
    RenderSelection r;
    r.mode_key = s.mode_key;
    r.node_id = s.node_id;
    r.product_sid = s.product_sid;
    return r;
}

// Stops at the first load that fails and returns its error, never a partly filled state.
// login_data is an optional, so callers have to test it before they render.
Result<RenderState> load_render_state(App& app) {
    RenderState state;
    auto login = store::load_login_cache_raw(app);
    if (!login) return std::unexpected(login.error());
    state.login_data = std::move(*login);
    auto settings = store::load_settings(app);
    if (!settings) return std::unexpected(settings.error());
    state.settings = render_settings_from(*settings);
    auto selection = store::load_selection(app);
    if (!selection) return std::unexpected(selection.error());
    state.selection = render_selection_from(*selection);
    return state;
}

Result<RenderSettings> stored_render_settings(App& app) {
    auto s = store::load_settings(app);
    if (!s) return std::unexpected(s.error());
    return render_settings_from(*s);
}

Task<Status> ensure_start_templates(App& app) { return ensure_templates_ready(app); }

std::string render_control_api_secret() { return control_api::control_api_secret(); }

// Drops the path that comes with the template and moves the parsed document out of the pair to
// avoid a copy.
Result<json> read_region_template(App& app, const std::string& region) {
    auto r = read_template_for_region(app, region);
    if (!r) return std::unexpected(r.error());
    return std::move(r->second);
}

Task<Result<std::optional<std::string>>> render_config_from_state(App& app, const json& login_data,
                                                                  const settings::Settings& settings,
                                                                  const UserSelection& selection) {
    // The await is needed, not just a returned task: the two converted records are temporaries
    // taken by reference, and this coroutine's frame keeps them alive until the inner task ends.
    // The caller's own arguments have to outlive the task likewise.
    co_return co_await render_config_from_state(app, login_data, render_settings_from(settings), render_selection_from(selection));
}

// Calls render_for_start, which blocks, so its rule about the calling thread applies here too.
// Errors pass through unchanged.
Result<std::optional<RenderedRuntimeConfig>> render_runtime_config(App& app, const json& login_data,
                                                                   const settings::Settings& settings,
                                                                   const UserSelection& selection) {
    {
        auto rendered = render_for_start(app, login_data, render_settings_from(settings), render_selection_from(selection));
        if (!rendered) return std::unexpected(rendered.error());
        // No usable package is a success with an empty optional, so callers have to test both the
        // result and the optional inside it.
        if (!*rendered) return std::optional<RenderedRuntimeConfig>();
        auto& r = **rendered;
        RenderedRuntimeConfig out;
        out.config_text = std::move(r.config_text);
        out.product_sid = r.product_sid;
        out.region = r.region;
        out.proxy_dns = r.proxy_dns;
        out.direct_dns = r.direct_dns;
        out.ad_block_state = r.ad_block_state;
        out.privacy_state = r.privacy_state;
        out.node_count = r.node_count;
        out.has_tun_inbound = r.has_tun_inbound;
        out.has_mixed_inbound = r.has_mixed_inbound;
        // The optional tag is flattened here: an empty string means that no node was chosen.
        out.node_tag = r.node_tag.value_or("");
        // Stored as the key text that routing_mode_from_key reads back, in an owned string.
        out.routing_mode_key = std::string(routing_mode_key(r.routing_mode));
        return std::optional<RenderedRuntimeConfig>(std::move(out));
    }
}

}  // namespace ravu2::singbox
