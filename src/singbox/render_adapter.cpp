// The renderer's links to records and services kept by other parts of the
// core: the stored settings and selection, the login cache, the control-API
// secret and the region templates. Only this file changes when those move.

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "build_config.hpp"
#include "control_api/control_api.hpp"
#include "settings/selection.hpp"
#include "settings/settings.hpp"
#include "store/login_store.hpp"
#include "store/settings_store.hpp"
#include "singbox/render.hpp"
#include "singbox/render_json.hpp"
#include "text.hpp"

namespace ravu2::singbox {
namespace {

std::string str(const json& j, const char* key, const std::string& fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::uint16_t port(const json& j, const char* key, std::uint16_t fallback) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return fallback;
    auto v = it->get<std::int64_t>();
    return v >= 0 && v <= 65535 ? static_cast<std::uint16_t>(v) : fallback;
}

}  // namespace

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

RenderSelection render_selection_from_json(const json& s) {
    RenderSelection r;
    if (!s.is_object()) return r;
    r.mode_key = str(s, "modeKey", r.mode_key);
    if (auto it = s.find("nodeId"); it != s.end() && it->is_string()) r.node_id = it->get<std::string>();
    if (auto it = s.find("productSid"); it != s.end() && it->is_number_integer()) r.product_sid = it->get<std::int64_t>();
    return r;
}

Result<RenderState> load_render_state(App& app) {
    RenderState state;
    auto cache = store::load_login_cache_raw(app);
    if (!cache) return std::unexpected(cache.error());
    state.login_data = *cache;
    auto stored = store::load_settings(app);
    if (!stored) return std::unexpected(stored.error());
    state.settings = render_settings_from_json(settings::to_json(*stored));
    auto selection = store::load_selection(app);
    if (!selection) return std::unexpected(selection.error());
    state.selection = render_selection_from_json(to_json(*selection));
    return state;
}

std::string render_control_api_secret() { return control_api::control_api_secret(); }

Result<json> read_region_template(App& app, const std::string& region) {
    namespace fs = std::filesystem;
    auto data = app.dir(AppDir::Data);
    if (!data) return fail("APP_DATA_DIR_UNAVAILABLE", "Failed to resolve the application data directory", json{{"reason", "unknown path"}});
    const std::string file = region == "iran" ? "iran.json" : region == "russia" ? "russia.json"
                           : region == "mainland-china" ? "mainland-china.json" : "other.json";
    const fs::path dir = *data / "sing-box" / build_config_string("resourceVersion") / "templatejsons";
    std::vector<fs::path> candidates = {dir / file};
    if (file != "other.json") candidates.push_back(dir / "other.json");
    std::error_code ec;
    for (const auto& p : candidates) {
        if (!fs::exists(p, ec)) continue;
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (!in && !in.eof())
            return fail("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot read sing-box template for region",
                        json{{"templatePath", p.string()}, {"reason", "read failed"}});
        json doc = json::parse(ss.str(), nullptr, false);
        if (doc.is_discarded())
            return fail("SINGBOX_TEMPLATE_INVALID_JSON", "Failed to parse sing-box template JSON",
                        json{{"templatePath", p.string()}, {"reason", "invalid JSON"}});
        return doc;
    }
    json searched = json::array();
    for (const auto& p : candidates) searched.push_back(p.string());
    return fail("SINGBOX_TEMPLATE_NOT_FOUND", "Cannot locate sing-box template for region",
                json{{"region", region}, {"searchedPaths", searched}});
}

}  // namespace ravu2::singbox
