/*
 * Serves settings from a JSON text built into the program, parsed once and shared by every lookup.
 * In builds that permit it, a JSON object from the environment can take precedence over single
 * string values. Optional lookups treat a value of the wrong type like a missing key.
 */
#include "core/build_config.hpp"
#include "core/json_strict.hpp"

#include <cstdio>
#include <cstdlib>

namespace ravu2 {

extern const std::string_view kBuildConfigText;
extern const std::string_view kBuildConfigName;

const nlohmann::json& build_config() {
    // Initialised on the first call, even with several threads; text that is not valid JSON makes
    // parse throw.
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
    // A string_view need not end in a zero byte, so the length is passed along.
    std::fprintf(stderr, "build configuration lacks the key %.*s\n", int(key.size()), key.data());
    std::abort();
}

nlohmann::json test_overrides() {
    const auto& cfg = build_config();
    auto it = cfg.find("allowTestOverrides");
    if (it == cfg.end() || !it->is_boolean() || !it->get<bool>()) return nlohmann::json::object();
    const char* raw = std::getenv("RAVU2_TEST_OVERRIDES");
    if (raw == nullptr || *raw == '\0') return nlohmann::json::object();
    nlohmann::json doc = parse_json_or_discarded(raw);
    // Refused text arrives as a discarded value, so this one test covers both bad JSON and other
    // JSON types.
    if (!doc.is_object()) {
        std::fprintf(stderr, "RAVU2_TEST_OVERRIDES is not a JSON object; ignored\n");
        return nlohmann::json::object();
    }
    return doc;
}

std::optional<std::string> build_value_with_override(std::string_view key) {
    // Kept in a local because the iterator points into it.
    const auto ov = test_overrides();
    if (auto it = ov.find(key); it != ov.end() && it->is_string()) return it->get<std::string>();
    return build_config_optional_string(key);
}

}  // namespace ravu2
