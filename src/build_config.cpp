/*
 * Serves the build's configuration from a JSON text constant that is parsed on first use and then
 * shared. The optional reader and the override switch treat a missing or wrongly typed key as none
 * or false, while build_config_string ends the process.
 */
#include "build_config.hpp"

#include <cstdio>
#include <cstdlib>

namespace ravu2 {

extern const std::string_view kBuildConfigText;
extern const std::string_view kBuildConfigName;

const nlohmann::json& build_config() {
    // Initialised once even when several threads call first; malformed text throws here.
    static const nlohmann::json doc = nlohmann::json::parse(kBuildConfigText);
    return doc;
}

std::string_view build_config_name() { return kBuildConfigName; }

std::optional<std::string> build_config_optional_string(std::string_view key) {
    const auto& doc = build_config();
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool test_overrides_allowed() {
    const auto& doc = build_config();
    auto it = doc.find("allowTestOverrides");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

std::string build_config_string(std::string_view key) {
    if (auto v = build_config_optional_string(key)) return *v;
    std::fprintf(stderr, "build configuration lacks the key %.*s\n", int(key.size()), key.data());
    std::abort();
}

}  // namespace ravu2
