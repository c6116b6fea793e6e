#pragma once
// Lenient readers of single JSON values from pages and service replies
// (service records are kept as ordered_json to keep the service's key order).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_error.hpp"

namespace ravu2 {

// The member `key` of an object; none for a missing member or a value that is
// no object (null included).
const json* json_member(const json& object, std::string_view key);
const json* json_member(const json* object, std::string_view key);
const ordered_json* json_member(const ordered_json& object, std::string_view key);
const ordered_json* json_member(const ordered_json* object, std::string_view key);

// A string value trimmed; none for a non-string or a blank one.
std::optional<std::string> trimmed_string(const json* value);
std::optional<std::string> trimmed_string(const ordered_json* value);
// A finite number; with `text_allowed` also a decimal text.
std::optional<double> parse_number(const json* value, bool text_allowed);
std::optional<double> parse_number(const ordered_json* value, bool text_allowed);
// A number or decimal text that is not negative, truncated (saturating at the maximum).
std::optional<std::uint64_t> to_non_negative_u64(const json* value);

}  // namespace ravu2
