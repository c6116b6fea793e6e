#pragma once
// JSON text parsing that refuses an object naming the same member twice, at
// any depth. Both nlohmann::json and nlohmann::ordered_json are served.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravu2 {

// The parsed value; otherwise "duplicate field `k`" for the first repeated
// member, or the parser's own error text.
template <class Json>
std::expected<Json, std::string> parse_json_unique_members(std::string_view text);

extern template std::expected<nlohmann::json, std::string> parse_json_unique_members<nlohmann::json>(std::string_view);
extern template std::expected<nlohmann::ordered_json, std::string> parse_json_unique_members<nlohmann::ordered_json>(
    std::string_view);

}  // namespace ravu2
