#pragma once
// JSON text parsing for text from outside the process: nesting is bounded
// while parsing (a value nested deeper than any real document would overflow
// the stack when it is later copied, compared or written out), and the strict
// form also refuses an object naming the same member twice, at any depth.
// Both nlohmann::json and nlohmann::ordered_json are served.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravu2 {

// Deepest nesting of arrays and objects accepted from outside text.
inline constexpr int kMaxJsonDepth = 128;

// The parsed value; otherwise the parser's error text, or "JSON nesting deeper
// than N levels" before any deeper value is built.
template <class Json = nlohmann::json>
std::expected<Json, std::string> parse_json_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

// The same as a value: discarded (is_discarded()) when the text is refused.
nlohmann::json parse_json_or_discarded(std::string_view text, int max_depth = kMaxJsonDepth);

// The parsed value; otherwise "duplicate field `k`" for the first repeated
// member, the nesting complaint, or the parser's own error text.
template <class Json>
std::expected<Json, std::string> parse_json_unique_members(std::string_view text);

// Callback helper for parsers with a callback of their own: throws the nesting
// complaint when a container opens at `depth` (the number of open containers).
void check_json_depth(int depth, int max_depth = kMaxJsonDepth);

extern template std::expected<nlohmann::json, std::string> parse_json_bounded<nlohmann::json>(std::string_view, int);
extern template std::expected<nlohmann::ordered_json, std::string> parse_json_bounded<nlohmann::ordered_json>(std::string_view,
                                                                                                          int);
extern template std::expected<nlohmann::json, std::string> parse_json_unique_members<nlohmann::json>(std::string_view);
extern template std::expected<nlohmann::ordered_json, std::string> parse_json_unique_members<nlohmann::ordered_json>(
    std::string_view);

}  // namespace ravu2
