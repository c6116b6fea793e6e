/*
 * Looks for an inbound kind in a parsed configuration and turns two inbound flags into a yes or no
 * for starting in TUN or system proxy mode. The two ensure functions do not open the configuration
 * file: the flags decide, and the path only goes into the error details.
 */
#include "singbox/runtime_config_checks.hpp"

#include "core/text.hpp"

namespace ravu2::singbox {
namespace fs = std::filesystem;

bool config_has_inbound_type(const json& config, std::string_view inbound_type) {
    if (!config.is_object()) return false;
    auto it = config.find("inbounds");
    if (it == config.end() || !it->is_array()) return false;
    for (const auto& inbound : *it) {
        // Elements of the wrong shape are passed over, so a later match still counts.
        if (!inbound.is_object()) continue;
        auto t = inbound.find("type");
        if (t != inbound.end() && t->is_string() && iequals_ascii(t->get_ref<const std::string&>(), inbound_type))
            return true;
    }
    return false;
}

Status ensure_tun_inbound(const fs::path& config_path, bool has_tun_inbound) {
    if (has_tun_inbound) return {};
    return fail("TUN_CONFIG_REQUIRED", "Privileged TUN runtime requires a TUN inbound.",
                json{{"configPath", path_to_string(config_path)}});
}

// TUN is tested first, so a configuration with both kinds is refused even though it has the mixed
// inbound.
Status ensure_system_proxy_inbound(const fs::path& config_path, bool has_tun_inbound, bool has_mixed_inbound) {
    if (has_tun_inbound)
        return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config must not contain a TUN inbound.",
                    json{{"configPath", path_to_string(config_path)}});
    if (!has_mixed_inbound)
        return fail("SYSTEM_PROXY_CONFIG_INVALID", "System proxy runtime config requires a mixed inbound.",
                    json{{"configPath", path_to_string(config_path)}});
    return {};
}

}  // namespace ravu2::singbox
