#include "core/json_strict.hpp"

#include <optional>
#include <set>
#include <vector>

namespace ravu2 {

template <class Json>
std::expected<Json, std::string> parse_json_unique_members(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    std::optional<std::string> duplicate;
    typename Json::parser_callback_t cb = [&](int /*depth*/, typename Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: seen.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!seen.empty() && !seen.back().insert(parsed.template get<std::string>()).second && !duplicate)
                    duplicate = parsed.template get<std::string>();
                break;
            default: break;
        }
        return true;
    };
    try {
        auto value = Json::parse(text.begin(), text.end(), cb);
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return value;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

template std::expected<nlohmann::json, std::string> parse_json_unique_members<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, std::string> parse_json_unique_members<nlohmann::ordered_json>(
    std::string_view);

}  // namespace ravu2
