#pragma once
// What the user has picked for the connection: routing mode, package and node.

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_error.hpp"

namespace ravu2 {

struct UserSelection {
    std::string mode_key = "mode.smart";  // "mode.direct", "mode.split", "mode.smart", "mode.global"
    std::optional<std::string> node_id;   // trimmed, never empty
    std::optional<std::int64_t> product_sid;

    bool operator==(const UserSelection&) const = default;
};

// A pointer argument distinguishes a missing member (nullptr) from a member
// holding JSON null.
UserSelection normalize_selection_snapshot(const json* stored);
UserSelection merge_selection(const UserSelection& current, const json& patch);
std::string normalize_connection_mode(const json* value, const std::string& fallback);
std::optional<std::string> normalize_node_id(const json* value, const std::optional<std::string>& current);
std::optional<std::int64_t> normalize_product_sid(const json* value, const std::optional<std::int64_t>& current);
// A package's service id in login data: an integer or a decimal integer text.
std::optional<std::int64_t> normalize_product_sid_from_value(const json* value);
// Trimmed "+12" / "-3" / "42" that fits in 64 bits; nothing else.
std::optional<std::int64_t> parse_decimal_integer_text(std::string_view text);

// {"modeKey","nodeId","productSid"} in that order, absent values as null.
ordered_json to_ordered_json(const UserSelection& s);
json to_json(const UserSelection& s);

}  // namespace ravu2
