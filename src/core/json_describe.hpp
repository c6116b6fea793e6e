#pragma once
// How decoding failures describe the JSON value they found, in the wording
// of the payload and record readers ("invalid type: map, expected ...").

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravu2 {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// The text in double quotes with the escapes of a debug string literal.
std::string debug_quoted(std::string_view text);

// "invalid type: <found>, expected <expected>"
std::string invalid_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace ravu2
