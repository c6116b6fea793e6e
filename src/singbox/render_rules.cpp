#include <fstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "singbox/render_json.hpp"
#include "singbox/render_steps.hpp"
#include "text.hpp"

namespace ravu2::singbox {

namespace fs = std::filesystem;

void localize_remote_rule_sets(json& document, const fs::path& app_data_dir, const std::optional<fs::path>& resource_dir) {
    auto route_it = document.find("route");
    if (route_it == document.end() || !route_it->is_object()) return;
    json& route = *route_it;
    auto sets_it = route.find("rule_set");
    if (sets_it == route.end() || !sets_it->is_array()) return;
    const fs::path rules_dir = app_data_dir / "sing-box" / "rules";
    std::error_code ec;
    fs::create_directories(rules_dir, ec);
    for (auto& entry : *sets_it) {
        if (!entry.is_object()) continue;
        auto type = entry.find("type");
        auto url = entry.find("url");
        if (type == entry.end() || *type != "remote" || url == entry.end() || !url->is_string()) continue;
        const std::string& u = url->get_ref<const std::string&>();
        auto slash = u.rfind('/');
        std::string name = slash == std::string::npos ? u : u.substr(slash + 1);
        if (name.empty()) continue;
        const fs::path target = rules_dir / name;
        if (!fs::exists(target, ec) && resource_dir) {
            const fs::path source = *resource_dir / "sing-box" / "rules" / name;
            if (fs::exists(source, ec)) fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        }
        entry["type"] = "local";
        entry["path"] = to_valid_utf8(target.string());
        entry.erase("url");
        entry.erase("download_detour");
        entry.erase("update_interval");
    }
}

}  // namespace ravu2::singbox
