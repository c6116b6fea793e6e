#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"

namespace ravu2::singbox {

void apply_custom_rule_files(json& document, const std::filesystem::path& app_data_dir) {
    (void)document;
    (void)app_data_dir;
}

Status apply_proxy_chain_outbound(json& document, const std::filesystem::path& app_data_dir,
                                  const RenderSettings& settings, RoutingMode mode) {
    (void)document;
    (void)app_data_dir;
    (void)settings;
    (void)mode;
    return {};
}

}  // namespace ravu2::singbox
