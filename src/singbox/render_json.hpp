#pragma once
// Small JSON readers and writers shared by every renderer step. None fails:
// a value of an unexpected kind reads as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"

namespace ravu2::singbox {

// The trimmed text under `key` when it is a non-blank JSON string.
std::optional<std::string> get_string_value(const json& object, std::string_view key);
// The same value as a view into `object` (no copy), for comparisons and lookups.
std::optional<std::string_view> string_view_value(const json& object, std::string_view key);
// The trimmed, non-blank string elements of an array value.
std::vector<std::string> get_string_list_value(const json& value);
// Copies of the object elements of an array value.
std::vector<json> mutable_map_list(const json& value);
// The array under `key` of an object, as a list of its object elements.
std::vector<json> mutable_map_list_at(const json& object, std::string_view key);
void unique_push(std::vector<std::string>& list, const std::string& text);
void insert_string(json& object, std::string_view key, std::string text);
void insert_i64(json& object, std::string_view key, std::int64_t value);
// A JSON number, or a decimal number in a trimmed non-blank text; only finite values.
std::optional<double> finite_number(const json* value);
// Truncates toward zero and saturates to the signed 64-bit range.
std::int64_t saturating_i64(double value);
// Formats an optional text the way log lines show it: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& value);

bool is_ip_literal(std::string_view text);
bool is_ipv4_literal(std::string_view text);
bool is_ipv6_literal(std::string_view text);

// The encoded configuration: two-space indent, keys in byte order, one final newline.
Result<std::string> encode_config(const json& config);

}  // namespace ravu2::singbox
