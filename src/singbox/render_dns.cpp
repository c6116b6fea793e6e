#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "text.hpp"

namespace ravu2::singbox {

Status apply_secure_dns(json& document, const std::optional<std::string>& proxy_dns) {
    (void)document;
    (void)proxy_dns;
    return {};
}

Status apply_direct_dns(json& document, const std::optional<std::string>& direct_dns) {
    (void)document;
    (void)direct_dns;
    return {};
}

}  // namespace ravu2::singbox
