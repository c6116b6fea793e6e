/*
 * Reads loosely typed JSON fields without throwing on a missing member or an unexpected type.
 * Lookups return a pointer or null, and the converters accept null, so a lookup can be passed
 * straight into a conversion and absence ends as none. Shared templates keep the plain and ordered
 * JSON overloads alike.
 */
#include "core/json_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace ravu2 {

namespace {

template <class J>
const J* member_of(const J& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer refers into the object itself, so it is valid only while that object lives and
    // the member is not moved or removed.
    return it == object.end() ? nullptr : &*it;
}

template <class J>
std::optional<std::string> trimmed_text(const J* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    auto t = trim(value->template get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

const json* json_member(const json& object, std::string_view key) { return member_of(object, key); }
// Taking a pointer allows chained lookups through nested objects: a null from the first step
// passes through the next.
const json* json_member(const json* object, std::string_view key) {
    return object == nullptr ? nullptr : member_of(*object, key);
}
const ordered_json* json_member(const ordered_json& object, std::string_view key) { return member_of(object, key); }
const ordered_json* json_member(const ordered_json* object, std::string_view key) {
    return object == nullptr ? nullptr : member_of(*object, key);
}

std::optional<std::string> trimmed_string(const json* value) { return trimmed_text(value); }
std::optional<std::string> trimmed_string(const ordered_json* value) { return trimmed_text(value); }

namespace {
std::optional<double> parse_decimal(std::string_view text) {
    auto t = trim_view(text);
    if (t.empty()) return std::nullopt;
    std::string s(t);
    // from_chars does not accept a leading plus sign.
    if (s.front() == '+') s.erase(0, 1);
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be consumed: "12px" stops at the p and is refused.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return out;
}
}  // namespace

namespace {
template <class J>
std::optional<double> number_of(const J* value, bool text_allowed) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> out;
    if (value->is_number()) out = value->template get<double>();
    else if (text_allowed && value->is_string()) out = parse_decimal(value->template get_ref<const std::string&>());
    // from_chars also reads words such as "inf" and "nan", so finiteness is checked after parsing.
    if (out && std::isfinite(*out)) return out;
    return std::nullopt;
}
}  // namespace

std::optional<double> parse_number(const json* value, bool text_allowed) { return number_of(value, text_allowed); }
std::optional<double> parse_number(const ordered_json* value, bool text_allowed) { return number_of(value, text_allowed); }

std::optional<std::uint64_t> to_non_negative_u64(const json* value) {
    if (value == nullptr) return std::nullopt;
    std::optional<double> n;
    // Comes before the signed test, which is true for unsigned values as well; reading a large one
    // as int64 would turn it negative. Staying with integers also preserves digits that a double
    // would round.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto i = value->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    if (value->is_number_float()) n = value->get<double>();
    else if (value->is_string()) n = parse_decimal(value->get_ref<const std::string&>());
    if (!n || std::isnan(*n) || *n < 0) return std::nullopt;
    // Infinite text is refused, whereas an infinite JSON float goes on to the clamp below.
    if (value->is_string() && !std::isfinite(*n)) return std::nullopt;
    // As a double this constant is 2^64, and casting a value that large would be undefined, so it
    // becomes the maximum. Smaller values lose their fraction: 1.9 gives 1.
    if (*n >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::trunc(*n));
}

}  // namespace ravu2
